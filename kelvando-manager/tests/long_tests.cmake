# Read by ctest after the discovered tests: the tests that wait out the upload time limits (one and two
# minutes) and the shut-down's wait for a backup that cannot stop (over a minute) are started first, so that
# they run alongside the rest of the suite instead of after it.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
foreach(name "PublishStagingLimitsTest.AnUploadWhoseBodyStallsTimesOut" "PublishStagingLimitsTest.AnUploadThatCrawlsIsTooSlow"
             "BackupShutDownOfTheManager.AScheduledRunThatCannotStopHoldsTheShutDownForThirtyFiveSecondsAtMost")
  if(name IN_LIST kelvando-manager-tests_TESTS)
    set_tests_properties("${name}" PROPERTIES COST 100000 LABELS long)
  endif()
endforeach()
cmake_policy(POP)
