// The waits of a Runtime run and of the project task: part of the Supervisor's configuration, so that tests
// can shorten them.
#pragma once

#include <chrono>
#include <functional>

namespace kd::manager {

class RuntimeChild;

struct SupervisionTimings {
  // A Runtime has this long to exit after "stop" and the end of its input.
  std::chrono::steady_clock::duration stop_wait = std::chrono::seconds(15);
  // After an exit, events are still taken until none came for this long.
  std::chrono::steady_clock::duration exit_drain = std::chrono::milliseconds(500);
  // After an exit, the output pipes have this long to reach their end before they are closed on our side.
  std::chrono::steady_clock::duration output_grace = std::chrono::seconds(1);
  // A reload must be answered within this time.
  std::chrono::steady_clock::duration reload_wait = std::chrono::seconds(60);
  // A reload request waits this long for its answer: the Runtime's time, and some for the project side to
  // take the command.
  std::chrono::steady_clock::duration reload_request_wait = std::chrono::seconds(65);
  // One second of a restart delay (tests make it shorter; messages still count whole seconds).
  std::chrono::steady_clock::duration restart_second = std::chrono::seconds(1);
  // Tests only: called with each Runtime child right after its start.
  std::function<void(RuntimeChild&)> started_for_test;
};

}  // namespace kd::manager
