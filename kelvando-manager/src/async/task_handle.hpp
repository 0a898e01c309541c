// TaskHandle: a spawned task that can be awaited, with or without a deadline, and dropped without abort.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kd::manager {

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(WatchReceiver done) : done_(std::move(done)) {}

  explicit operator bool() const { return done_.has_value(); }
  // The task has ended (normally or by an escaped failure).
  bool finished() const;

  // Waits until the task has ended; returns at once for an empty handle. False when cancelled.
  awaitable<bool> wait();
  // Waits until the task has ended or the deadline has passed; true when it ended in time.
  awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::optional<WatchReceiver> done_;
};

// Starts `task` (an awaitable<void>) on `executor`. Its end, also by an escaped exception, finishes the
// handle; the exception itself is dropped.
template <class Awaitable>
TaskHandle spawn_task(const asio::any_io_executor& executor, Awaitable task) {
  auto [sender, receiver] = make_watch(false);
  auto done = std::make_shared<WatchSender>(std::move(sender));
  asio::co_spawn(executor, std::move(task), [done](std::exception_ptr) { done->send(true); });
  return TaskHandle(std::move(receiver));
}

// A stop for a task started with it: emitted, it cancels the operation the task waits on, and the task
// ends at its next wait (an asio cancellation, which throws there). Emitted only on the task's executor (a
// strand), as asio's cancellation signals are not thread-safe. A task started this way costs no frame or
// wait of its own for the stop, where racing its body against a stop signal (`||`) costs several.
class TaskStop {
 public:
  TaskStop() : signal_(std::make_shared<asio::cancellation_signal>()) {}
  void emit() const { signal_->emit(asio::cancellation_type::terminal); }

 private:
  template <class Awaitable>
  friend TaskHandle spawn_task(const asio::any_io_executor& executor, Awaitable task, const TaskStop& stop);
  // Shared with the task's completion, so that the signal outlives the task's last wait.
  std::shared_ptr<asio::cancellation_signal> signal_;
};

template <class Awaitable>
TaskHandle spawn_task(const asio::any_io_executor& executor, Awaitable task, const TaskStop& stop) {
  auto [sender, receiver] = make_watch(false);
  auto done = std::make_shared<WatchSender>(std::move(sender));
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(stop.signal_->slot(),
                                              [done, signal = stop.signal_](std::exception_ptr) { done->send(true); }));
  return TaskHandle(std::move(receiver));
}

}  // namespace kd::manager
