// Awaiting spawned tasks.
#include "async/task_handle.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kd::manager {

using namespace asio::experimental::awaitable_operators;

bool TaskHandle::finished() const {
  if (!done_) return true;
  // The completion handler sends true. If it is destroyed without running, its sender goes with
  // it, and that also counts as the end, so no waiter hangs.
  return done_->value() || done_->sender_gone();
}

awaitable<bool> TaskHandle::wait() {
  bool ended = finished();
  while (!ended) {
    bool woken = co_await done_->changed();
    if (!woken) break;
    ended = finished();
  }
  co_return ended;
}

awaitable<bool> TaskHandle::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (finished()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await (wait() || timer.async_wait(as_tuple_awaitable));
  // Asks the task's state, not which branch won, so a task that ends right at the deadline still
  // counts.
  co_return finished();
}

}  // namespace kd::manager
