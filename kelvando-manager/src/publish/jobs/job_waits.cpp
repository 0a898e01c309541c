// The polled waits of the publish jobs.
#include "publish/jobs/job_waits.hpp"

#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace kd::manager {

awaitable<void> sleep_for(std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  (void)co_await timer.async_wait(as_tuple_awaitable);
}

awaitable<bool> poll_until(std::chrono::steady_clock::duration period, std::chrono::steady_clock::duration limit,
                           const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(period);
  }
}

awaitable<bool> poll_until_status(Supervisor& supervisor, std::chrono::steady_clock::duration period,
                                  std::chrono::steady_clock::duration limit, const std::function<bool()>& done) {
  using namespace asio::experimental::awaitable_operators;
  // Subscribed before the first read: a change after it wakes the wait.
  StatusBroadcast::Receiver events = supervisor.subscribe_status();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min(period, deadline - now));
    (void)co_await (events.wait_ready() || timer.async_wait(as_tuple_awaitable));
    while (events.try_receive()) {
    }
  }
}

}  // namespace kd::manager
