# Read by ctest after the discovered tests: the tests that wait out a time limit (the upload limits of one and
# two minutes, the control writer's minute, the publish drain's half minute) are started first, so that they
# run alongside the rest of the suite instead of after it.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
foreach(name "PublishStagingLimitsTest.AnUploadWhoseBodyStallsTimesOut" "PublishStagingLimitsTest.AnUploadThatCrawlsIsTooSlow"
             "ControlSocketTest.AClientThatNeverReadsIsHeldAtTheQueuesLinesThenClosed"
             "PublishListenerStop.ARequestDroppedAtTheDrainLimitGetsNoReplyAndNoAuditLine")
  if(name IN_LIST kelvando-manager-tests_TESTS)
    set_tests_properties("${name}" PROPERTIES COST 100000 LABELS long)
  endif()
endforeach()
cmake_policy(POP)
