# Small helpers shared by the libraries' CMake files.

# kd_add_test(NAME SOURCES ... LIBS ... [INCLUDES ...]): one GoogleTest executable registered with CTest;
# INCLUDES are private include folders of the test (a library's src/ for tests of its internals).
function(kd_add_test name)
  if(NOT KD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
