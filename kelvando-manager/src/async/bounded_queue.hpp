// BoundedQueue<T>: a bounded first-in-first-out queue with many senders and one receiver, whose waits can
// be cancelled without harm to the queue (a cancelled wait loses nothing that is queued). Bounded by its
// item count, and optionally by the summed weight (bytes) of what it holds.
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

// How much of a queue's weight budget an item takes: by default nothing, so that the count alone bounds it.
template <class T>
struct NoWeight {
  std::size_t operator()(const T&) const { return 0; }
};

enum class TrySend { queued, full, closed };

template <class T, class OnDrop = KeepDropped<T>, class Weigh = NoWeight<T>>
class BoundedQueue {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t budget = 0;
    // The weight of the queued items and of the item taken last: the receiver holds that one until it asks
    // for the next, so it still counts.
    std::size_t weight = 0;
    std::size_t taken_weight = 0;
    std::size_t senders = 0;
    bool closed = false;
    WakerList room_waiters;
    WakerList item_waiters;

    // An item heavier than the whole budget goes in once nothing else is held, so that it waits, never fails.
    bool has_room_for(std::size_t w) const {
      return items.size() < capacity && (weight == 0 || (weight <= budget && w <= budget - weight));
    }
    void settle_taken() {
      if (taken_weight == 0) return;
      weight -= taken_weight;
      taken_weight = 0;
      room_waiters.wake_all();
    }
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
      const std::size_t w = Weigh{}(item);
      for (;;) {
        bool woken = co_await wait_until(s.mutex, s.room_waiters, [&s, w] { return s.closed || s.has_room_for(w); });
        std::lock_guard guard(s.mutex);
        if (!woken || s.closed) {
          OnDrop{}(item);
          co_return false;
        }
        if (s.has_room_for(w)) {
          s.weight += w;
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
      const std::size_t w = Weigh{}(item);
      if (state_->closed) outcome = TrySend::closed;
      else if (!state_->has_room_for(w)) outcome = TrySend::full;
      if (outcome != TrySend::queued) {
        OnDrop{}(item);
        return outcome;
      }
      state_->weight += w;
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

  // `budget` bounds the summed weight of what the queue holds (see Weigh); the default leaves it unbounded.
  explicit BoundedQueue(std::size_t capacity, std::size_t budget = static_cast<std::size_t>(-1))
      : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
    state_->budget = budget;
  }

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
    state_->settle_taken();
    if (state_->closed || state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->taken_weight = Weigh{}(item);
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
    {
      // The receiver asks for more, so it is done with the item it took last.
      std::lock_guard guard(state_->mutex);
      state_->settle_taken();
    }
    co_return co_await wait_until(state_->mutex, state_->item_waiters, [this] { return ready_locked(); });
  }

  // Drops what is queued; every waiting and later send fails.
  void close() const {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
    for (T& item : state_->items) OnDrop{}(item);
    state_->items.clear();
    state_->weight = state_->taken_weight = 0;
    state_->room_waiters.wake_all();
    state_->item_waiters.wake_all();
  }

 private:
  bool ready_locked() const { return state_->closed || !state_->items.empty() || state_->senders == 0; }

  std::shared_ptr<State> state_;
};

}  // namespace kd::manager
