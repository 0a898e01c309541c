// The restart delay after a Runtime exited on its own: 2, 4, 8, ... up to 60 s, reset after a long run.
#pragma once

#include <chrono>
#include <cstdint>

namespace kd::manager {

// A run of at least this long before its exit starts the series again.
inline constexpr std::chrono::seconds restart_long_run = std::chrono::seconds(300);
inline constexpr std::uint32_t restart_max_exponent = 6;
inline constexpr std::chrono::seconds restart_max_delay = std::chrono::seconds(60);

class RestartBackoff {
 public:
  // Counts the exit of a run that lasted `ran_for` and returns the delay before the next start, in whole
  // seconds (only whole seconds of `ran_for` count: 299.9 s is a short run).
  std::chrono::seconds next_delay(std::chrono::nanoseconds ran_for);
  // A Start or Restart command: the next exit waits the shortest delay again.
  void reset() { failures_ = 0; }
  std::uint32_t failures() const { return failures_; }

 private:
  std::uint32_t failures_ = 0;
};

}  // namespace kd::manager
