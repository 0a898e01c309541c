// Publish permits and upload slots.
#include "publish/staging/publish_limits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kd::manager {

awaitable<PublishPermits::Permit> PublishPermits::acquire(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::shared_ptr<WakerList::Waker> waker;
    {
      std::lock_guard guard(mutex_);
      if (free_ > 0) {
        --free_;
        co_return Permit(this);
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return Permit();
      waker = waiters_.add(executor);
    }
    // The waker only says that a permit may be free; the permit itself is taken under the mutex above, so
    // a timer that wins the race loses nothing.
    asio::steady_timer timer(executor, deadline);
    (void)co_await (wait_for_wake(*waker) || timer.async_wait(as_tuple_awaitable));
    std::lock_guard guard(mutex_);
    waiters_.remove(waker);
  }
}

void PublishPermits::release() {
  std::lock_guard guard(mutex_);
  ++free_;
  waiters_.wake_all();
}

std::variant<UploadLimits::Claim, UploadLimits::Refusal> UploadLimits::claim(std::string_view key_id) {
  std::lock_guard guard(mutex_);
  auto it = per_key_.find(key_id);
  if (it != per_key_.end() && it->second >= uploads_per_key) return Refusal::per_key;
  if (running_ >= upload_slot_count) return Refusal::process;
  ++running_;
  ++per_key_[std::string(key_id)];
  return Claim(this, std::string(key_id));
}

void UploadLimits::release(const std::string& key_id) {
  std::lock_guard guard(mutex_);
  --running_;
  auto it = per_key_.find(key_id);
  if (it != per_key_.end() && --it->second == 0) per_key_.erase(it);
}

}  // namespace kd::manager
