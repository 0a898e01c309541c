// Stopping a Runtime: "stop" and end of input, 15 s to exit, then the kill.
#pragma once

#include "kd/async.hpp"
#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "log/shared_log.hpp"
#include "runtime/child_process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// How long a Runtime has to exit after "stop" and the end of its input.
inline constexpr std::chrono::steady_clock::duration runtime_stop_wait = std::chrono::seconds(15);

// The start of the text of a StopError.
inline constexpr std::string_view runtime_not_terminated_text = "Kelvando Runtime could not be terminated";

// The Runtime did not exit in time and could not be killed: it may still run.
class StopError {
 public:
  StopError() = default;
  static StopError terminate_failed(const IoError& error);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct StopResult {
  ChildExit exit;
  bool terminated = false;  // killed after the wait; no "exited" line was written
};

// Writes "Stop requested", then "stop" and the end of input when `input` still holds the child's standard
// input (a failed write is ignored), and waits up to `wait_limit` for the exit: then "Kelvando Runtime exited
// ({})". Past the limit: "Kelvando Runtime did not stop in time; terminating it" (also a WARN), the kill, and
// a wait without limit. A kill that fails returns the StopError at once; the child is then still to be
// dropped, which tries the kill again. The caller sets the project's state to stopping before, and the final
// state after.
awaitable<Result<StopResult, StopError>> stop_runtime(RuntimeChild& child, std::optional<RuntimeInput>& input,
                                                      SharedLog& log, std::string_view project_key,
                                                      std::chrono::steady_clock::duration wait_limit = runtime_stop_wait);

}  // namespace kd::manager
