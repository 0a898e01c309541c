// WakerList: the tasks waiting for a change of some shared state, woken from any thread.
#pragma once

#include "kd/async.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kd::manager {

// Set while the Manager's async runtime is being destroyed, after its threads have ended: tasks still
// suspended then are dropped, never resumed, and a task dropped during the runtime's teardown must not wake
// another, whose channel may already have been shut down (Asio leaves a shut-down channel with its waiter
// state but without the waiter, and a send to it would complete an operation that is gone).
inline std::atomic<bool> waking_disabled_for_teardown{false};

// A waiting task parks on its own one-slot channel; waking it is a try_send, which never blocks. The
// owner of the list guards it with its own mutex: register, remove and wake_all are called under it.
class WakerList {
 public:
  using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::shared_ptr<Waker> add(const asio::any_io_executor& executor) {
    auto waker = std::make_shared<Waker>(executor, 1);
    wakers_.push_back(waker);
    return waker;
  }

  void remove(const std::shared_ptr<Waker>& waker) { std::erase(wakers_, waker); }

  void wake_all() {
    if (!waking_disabled_for_teardown.load()) {
      for (auto& w : wakers_) (void)w->try_send(boost::system::error_code{});
    }
    wakers_.clear();
  }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

// Waits on a waker taken from a WakerList. False when the wait was cancelled (the caller then stops).
inline awaitable<bool> wait_for_wake(WakerList::Waker& waker) {
  auto [ec] = co_await waker.async_receive(as_tuple_awaitable);
  co_return !ec;
}

// Waits until `ready()` holds, looked at under `mutex`, parking on `waiters` in between (whoever changes the
// state wakes them under the same mutex). False when the wait was cancelled.
template <class Ready>
awaitable<bool> wait_until(std::mutex& mutex, WakerList& waiters, Ready ready) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WakerList::Waker> waker;
    {
      std::lock_guard guard(mutex);
      if (ready()) co_return true;
      waker = waiters.add(executor);
    }
    bool woken = co_await wait_for_wake(*waker);
    std::lock_guard guard(mutex);
    waiters.remove(waker);
    if (!woken) co_return false;
  }
}

}  // namespace kd::manager
