// BoundedQueue<T>: a bounded first-in-first-out queue with many senders and one receiver, whose waits can
// be cancelled without harm to the queue (a cancelled wait loses nothing that is queued).
#pragma once

#include "async/waker_list.hpp"
#include "kd/async.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kd::manager {

// What a queue does with the items it drops when it is closed.
template <class T>
struct KeepDropped {
  void operator()(T&) const {}
};

enum class TrySend { queued, full, closed };

template <class T, class OnDrop = KeepDropped<T>>
class BoundedQueue {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool closed = false;
    WakerList room_waiters;
    WakerList item_waiters;
  };

 public:
  // One sending side. Copies count apart; once every sender is gone, the receiver takes what is queued and
  // then sees the end.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    // Waits for room. False when the queue has been closed (the item is dropped) or the wait was cancelled.
    awaitable<bool> send(T item) const {
      if (!state_) co_return false;
      State& s = *state_;
      for (;;) {
        bool woken = co_await wait_until(s.mutex, s.room_waiters, [&s] { return s.closed || s.items.size() < s.capacity; });
        std::lock_guard guard(s.mutex);
        if (!woken || s.closed) {
          OnDrop{}(item);
          co_return false;
        }
        if (s.items.size() < s.capacity) {
          s.items.push_back(std::move(item));
          s.item_waiters.wake_all();
          co_return true;
        }
      }
    }

    // Never waits; a refused item is dropped.
    TrySend try_send(T item) const {
      if (!state_) return TrySend::closed;
      std::lock_guard guard(state_->mutex);
      TrySend outcome = TrySend::queued;
      if (state_->closed) outcome = TrySend::closed;
      else if (state_->items.size() >= state_->capacity) outcome = TrySend::full;
      if (outcome != TrySend::queued) {
        OnDrop{}(item);
        return outcome;
      }
      state_->items.push_back(std::move(item));
      state_->item_waiters.wake_all();
      return outcome;
    }

    // How many items wait to be taken.
    std::size_t queued() const {
      if (!state_) return 0;
      std::lock_guard guard(state_->mutex);
      return state_->items.size();
    }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard guard(state_->mutex);
        if (--state_->senders == 0) state_->item_waiters.wake_all();
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>()) { state_->capacity = capacity; }

  Sender sender() const { return Sender(state_); }

  // The next item; none once the queue is closed, or every sender is gone and nothing is left, or the wait
  // was cancelled (an item that came in stays for the next call). Against other sources race wait_ready().
  awaitable<std::optional<T>> receive() const {
    // The queue has one receiver, so what made it ready is still there when the wait returns.
    bool woken = co_await wait_ready();
    if (!woken) co_return std::nullopt;
    co_return try_receive();
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_receive() const {
    std::lock_guard guard(state_->mutex);
    if (state_->closed || state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->room_waiters.wake_all();
    return item;
  }

  // A receive gives none at once: the queue was closed, or every sender is gone and nothing is left.
  bool is_closed() const {
    std::lock_guard guard(state_->mutex);
    return state_->closed || (state_->items.empty() && state_->senders == 0);
  }

  // A receive would not wait: an item is queued, or the queue has ended.
  bool ready() const {
    std::lock_guard guard(state_->mutex);
    return ready_locked();
  }

  // Waits until a receive would not wait. Takes nothing, so that it can be raced against other sources
  // without losing an item. False when the wait was cancelled.
  //
  // Race this, not receive(): a branch of `||` that finishes just after the winner has its result thrown
  // away, and a receive that had taken an item by then would lose it. After the race, take with
  // try_receive() (or receive(), which then does not wait).
  awaitable<bool> wait_ready() const {
    co_return co_await wait_until(state_->mutex, state_->item_waiters, [this] { return ready_locked(); });
  }

  // Drops what is queued; every waiting and later send fails.
  void close() const {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
    for (T& item : state_->items) OnDrop{}(item);
    state_->items.clear();
    state_->room_waiters.wake_all();
    state_->item_waiters.wake_all();
  }

 private:
  bool ready_locked() const { return state_->closed || !state_->items.empty() || state_->senders == 0; }

  std::shared_ptr<State> state_;
};

}  // namespace kd::manager
