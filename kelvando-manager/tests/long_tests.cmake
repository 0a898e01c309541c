# Read by ctest after the discovered tests: the tests that take minutes are started first, so that they run
# alongside the rest of the suite instead of after it: those that wait out a time limit (the upload limits of
# one and two minutes, the control writer's minute, the publish drain's half minute, the shut-down's 35 s for
# a backup that cannot stop) and those that kill the Manager again and again (in a large apply, in 30
# rollbacks). `ctest -LE long` leaves them out of a quick run. They get more time than the others, since a
# loaded machine stretches them most.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
foreach(name "PublishStagingLimitsTest.AnUploadWhoseBodyStallsTimesOut" "PublishStagingLimitsTest.AnUploadThatCrawlsIsTooSlow"
             "ControlSocketTest.AClientThatNeverReadsIsHeldAtTheQueuesLinesThenClosed"
             "PublishListenerStop.ARequestDroppedAtTheDrainLimitGetsNoReplyAndNoAuditLine"
             "BackupShutDownOfTheManager.AScheduledRunThatCannotStopHoldsTheShutDownForThirtyFiveSecondsAtMost"
             "PublishApplyCrashTest.AKilledApplyLeavesTheOldOrTheNewVersionWithItsRecord"
             "PublishRollbackKillTest.AKillAtAnyMomentOfARollbackLeavesTheRegistryAndTheRecordAgreeing")
  if(name IN_LIST kelvando-manager-tests_TESTS)
    set_tests_properties("${name}" PROPERTIES COST 100000 LABELS long TIMEOUT 900)
  endif()
endforeach()
cmake_policy(POP)
