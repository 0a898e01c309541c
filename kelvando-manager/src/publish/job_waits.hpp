// The polled waits of the publish jobs: a sleep on the task's own executor, and a condition read again
// every period until it holds or a limit has passed.
#pragma once

#include "kd/async.hpp"

#include <chrono>
#include <functional>

namespace kd::manager {

// Suspends the calling task for `wait` (monotonic clock).
awaitable<void> sleep_for(std::chrono::steady_clock::duration wait);

// Reads `done` at once and then after every `period` until it gives true (true) or `limit` has passed
// since the call (false, after one last read at the deadline).
awaitable<bool> poll_until(std::chrono::steady_clock::duration period, std::chrono::steady_clock::duration limit,
                           const std::function<bool()>& done);

}  // namespace kd::manager
