// StoppableTask: a task of a connection on its own strand, ended from outside by a stop signal that any
// thread may give.
#pragma once

#include "async/task_handle.hpp"
#include "async/watch_flag.hpp"
#include "kd/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <optional>

namespace kd::manager {

namespace detail {
// Runs the body until it ends or the stop signal comes; the body's pending wait is then cancelled.
inline awaitable<void> run_until_stopped(awaitable<void> body, WatchReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (std::move(body) || stop.changed());
}
}  // namespace detail

class StoppableTask {
 public:
  // Starts the body on a new strand of `executor`, so that the stop reaches it on the body's own strand.
  void start(const asio::any_io_executor& executor, awaitable<void> body) {
    auto [sender, receiver] = make_watch(false);
    auto strand = asio::any_io_executor(asio::make_strand(executor));
    task_ = spawn_task(strand, detail::run_until_stopped(std::move(body), std::move(receiver)));
    stop_.emplace(std::move(sender));
  }

  bool started() const { return stop_.has_value(); }
  bool running() const { return stop_ && !task_.finished(); }

  // Gives the stop signal and waits until the task has ended; nothing for a task never started.
  awaitable<void> stop() {
    if (!stop_) co_return;
    (void)stop_->send(true);
    (void)co_await task_.wait();
  }

 private:
  std::optional<WatchSender> stop_;
  TaskHandle task_;
};

}  // namespace kd::manager
