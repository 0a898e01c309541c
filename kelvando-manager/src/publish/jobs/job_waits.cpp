// The polled waits of the publish jobs.
#include "publish/jobs/job_waits.hpp"

namespace kd::manager {

// Timer waits that suspend the coroutine instead of blocking its thread.
awaitable<void> sleep_for(std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  (void)co_await timer.async_wait(as_tuple_awaitable);
}

awaitable<bool> poll_until(std::chrono::steady_clock::duration period, std::chrono::steady_clock::duration limit,
                           const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    // Tested after the read, so a zero limit still reads once. Period 100 ms, limit 250 ms: reads
    // near 0, 100, 200 and 300.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(period);
  }
}

}  // namespace kd::manager
