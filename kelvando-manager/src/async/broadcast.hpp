// Broadcast<T>: a bounded many-receiver channel; a receiver that falls behind learns how much it missed.
#pragma once

#include "async/waker_list.hpp"
#include "kd/async.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kd::manager {

// What one receive gives: a value, or the count of the oldest values that were lost to this receiver
// because it fell more than the capacity behind.
template <class T>
struct Received {
  std::optional<T> value;
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::uint64_t next_seq = 0;   // sequence number of the next value sent
    std::size_t receivers = 0;
    WakerList waiters;
  };

 public:
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard guard(state_->mutex);
      ++state_->receivers;
      next_ = state_->next_seq;
    }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      --state_->receivers;
    }

    // The next value or the count missed; none when nothing new has been sent.
    std::optional<Received<T>> try_receive() {
      std::lock_guard guard(state_->mutex);
      return take_locked();
    }

    // Waits for the next value or the count missed; none when the wait was cancelled.
    awaitable<std::optional<Received<T>>> receive() {
      for (;;) {
        bool woken = co_await wait_ready();
        if (!woken) co_return std::nullopt;
        if (auto r = try_receive()) co_return r;
      }
    }

    // Waits until a receive would not wait. Takes nothing, so that it can be raced against other sources
    // without losing a value. False when the wait was cancelled.
    awaitable<bool> wait_ready() {
      co_return co_await wait_until(state_->mutex, state_->waiters, [this] { return next_ < state_->next_seq; });
    }

   private:
    // Built in place and returned by name: g++ 12 takes the move of a Received with an empty value for a
    // read of uninitialised memory.
    std::optional<Received<T>> take_locked() {
      State& s = *state_;
      std::optional<Received<T>> r;
      if (next_ < s.first_seq) {
        r.emplace().missed = s.first_seq - next_;
        next_ = s.first_seq;
      } else if (next_ < s.next_seq) {
        r.emplace().value = s.ring[static_cast<std::size_t>(next_ - s.first_seq)];
        ++next_;
      }
      return r;
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Never waits. A value sent while nobody listens is dropped.
  void send(T value) {
    State& s = *state_;
    std::lock_guard guard(s.mutex);
    if (s.receivers == 0) return;
    s.ring.push_back(std::move(value));
    ++s.next_seq;
    if (s.ring.size() > s.capacity) {
      s.ring.pop_front();
      ++s.first_seq;
    }
    s.waiters.wake_all();
  }

  // Somebody listens (a hint: a receiver may come or go right after).
  bool has_receivers() const {
    std::lock_guard guard(state_->mutex);
    return state_->receivers != 0;
  }

  // A receiver of every value sent from now on.
  Receiver subscribe() const { return Receiver(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kd::manager
