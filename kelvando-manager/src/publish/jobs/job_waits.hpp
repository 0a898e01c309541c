// The waits of the publish jobs: a sleep on the task's own executor, a condition read again every period
// until it holds or a limit has passed, and a job run as a task of its own whose result is awaited.
#pragma once

#include "async/bounded_queue.hpp"
#include "kd/async.hpp"

#include <chrono>
#include <functional>
#include <optional>

namespace kd::manager {

// Suspends the calling task for `wait` (monotonic clock).
awaitable<void> sleep_for(std::chrono::steady_clock::duration wait);

// Reads `done` at once and then after every `period` until it gives true (true) or `limit` has passed
// since the call (false, after one last read at the deadline).
awaitable<bool> poll_until(std::chrono::steady_clock::duration period, std::chrono::steady_clock::duration limit,
                           const std::function<bool()>& done);

// Runs `job` as a task of its own on `executor` and awaits its result over a one-shot queue: a caller that
// is dropped meanwhile leaves the job running to its end. None when the job ended without a result.
template <class T>
awaitable<std::optional<T>> run_apart(asio::any_io_executor executor, awaitable<T> job) {
  using ResultQueue = BoundedQueue<T>;
  ResultQueue queue(1);
  auto task = [](awaitable<T> job, typename ResultQueue::Sender result) -> awaitable<void> {
    T outcome = co_await std::move(job);
    (void)result.try_send(std::move(outcome));
  };
  asio::co_spawn(executor, task(std::move(job), queue.sender()), asio::detached);
  co_return co_await queue.receive();
}

}  // namespace kd::manager
