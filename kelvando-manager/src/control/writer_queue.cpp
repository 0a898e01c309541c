// The writer queue's sends, receives and close.
#include "control/writer_queue.hpp"

namespace kd::manager {

// Passes text lines from many senders to a receiver through one shared, mutex-guarded state. A
// sender waits while the queue is full and a receiver while it is empty; each wait is registered
// under the lock, slept without it, and followed by a fresh check in the loop. Closing ends both
// sides at once, whereas the departure of the last sender lets the queued lines drain first.
WriterQueue::WriterQueue(std::size_t capacity) : state_(std::make_shared<State>()) { state_->capacity = capacity; }

WriterQueue::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (!state_) return;
  std::lock_guard guard(state_->mutex);
  ++state_->senders;
}

void WriterQueue::Sender::reset() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    if (--state_->senders == 0) state_->line_waiters.wake_all();
  }
  // Released after the guard's scope ends, because dropping the last reference destroys the mutex,
  // which must not be locked then. It also makes a second reset do nothing.
  state_.reset();
}

awaitable<bool> WriterQueue::Sender::send(std::string line) const {
  if (!state_) co_return false;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WakerList::Waker> waker;
    {
      std::lock_guard guard(state_->mutex);
      if (state_->closed) co_return false;
      if (state_->lines.size() < state_->capacity) {
        state_->lines.push_back(std::move(line));
        state_->line_waiters.wake_all();
        co_return true;
      }
      // Added under the same lock as the size check, so a line taken in between cannot cause a
      // missed wake.
      waker = state_->room_waiters.add(executor);
    }
    bool woken = co_await wait_for_wake(*waker);
    std::lock_guard guard(state_->mutex);
    state_->room_waiters.remove(waker);
    if (!woken) co_return false;
  }
}

awaitable<std::optional<std::string>> WriterQueue::receive() const {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WakerList::Waker> waker;
    {
      std::lock_guard guard(state_->mutex);
      if (state_->closed) co_return std::nullopt;
      if (!state_->lines.empty()) {
        std::string line = std::move(state_->lines.front());
        state_->lines.pop_front();
        state_->room_waiters.wake_all();
        co_return line;
      }
      if (state_->senders == 0) co_return std::nullopt;
      waker = state_->line_waiters.add(executor);
    }
    bool woken = co_await wait_for_wake(*waker);
    std::lock_guard guard(state_->mutex);
    state_->line_waiters.remove(waker);
    if (!woken) co_return std::nullopt;
  }
}

void WriterQueue::close() const {
  std::lock_guard guard(state_->mutex);
  state_->closed = true;
  state_->lines.clear();
  state_->room_waiters.wake_all();
  state_->line_waiters.wake_all();
}

}  // namespace kd::manager
