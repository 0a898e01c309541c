// WatchFlag: a boolean that tasks watch for changes (the stop and shut-down signals are made of it).
#pragma once

#include "async/waker_list.hpp"
#include "kd/async.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace kd::manager {

namespace detail {
struct WatchState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  WakerList waiters;
};
}  // namespace detail

class WatchReceiver;

// The one sending side. Dropping it counts as a change for every receiver.
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender&& other) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value and wakes every receiver. False (and nothing stored) when no receiver is left.
  bool send(bool value);
  WatchReceiver subscribe() const;
  void close();
  bool is_open() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState> state_;
};

// A receiving side; copies watch independently, each remembering the last version it saw.
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> state);
  WatchReceiver(const WatchReceiver& other);
  WatchReceiver& operator=(const WatchReceiver& other);
  WatchReceiver(WatchReceiver&& other) noexcept;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept;
  ~WatchReceiver() { release(); }

  bool value() const;
  // A value was sent since this receiver last looked, or the sender is gone.
  bool has_changed() const;
  bool sender_gone() const;

  // Returns true once a value has been sent since the last change this receiver saw, or the sender has
  // gone; false when the wait was cancelled.
  awaitable<bool> changed();

 private:
  void release();

  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_ = 0;
};

// A new watch holding `initial`.
std::pair<WatchSender, WatchReceiver> make_watch(bool initial = false);

}  // namespace kd::manager
