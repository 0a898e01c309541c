# Read by ctest after the discovered tests: the tests that take minutes are started first, so that they run
# alongside the rest of the suite instead of after it: the two that wait out the upload time limits (one and
# two minutes), the Manager killed again and again in a large apply (well over a minute) and in 30 rollbacks,
# and the shut-down's wait for a backup that cannot stop (over a minute). `ctest -LE long` leaves them out of
# a quick run. They get more time than the others, since a loaded machine stretches them most.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
foreach(name "PublishStagingLimitsTest.AnUploadWhoseBodyStallsTimesOut" "PublishStagingLimitsTest.AnUploadThatCrawlsIsTooSlow"
             "PublishApplyCrashTest.AKilledApplyLeavesTheOldOrTheNewVersionWithItsRecord"
             "PublishRollbackKillTest.AKillAtAnyMomentOfARollbackLeavesTheRegistryAndTheRecordAgreeing"
             "BackupShutDownOfTheManager.AScheduledRunThatCannotStopHoldsTheShutDownForThirtyFiveSecondsAtMost")
  if(name IN_LIST kelvando-manager-tests_TESTS)
    set_tests_properties("${name}" PROPERTIES COST 100000 LABELS long TIMEOUT 900)
  endif()
endforeach()
cmake_policy(POP)
