// CommandLock: an asynchronous lock with one holder whose waiters are served in the order they asked.
#pragma once

#include "kd/async.hpp"

#include <memory>
#include <optional>

namespace kd::manager {

class CommandLock {
  // The lock is one slot of a channel: taking it is a send that waits while the slot is full, and the
  // channel serves waiting senders first come, first served. Giving it back empties the slot.
  using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Gives the lock back when dropped.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Guard(Guard&& other) noexcept : slot_(std::move(other.slot_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        slot_ = std::move(other.slot_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (slot_) (void)slot_->try_receive([](boost::system::error_code) {});
      slot_.reset();
    }

   private:
    std::shared_ptr<Slot> slot_;
  };

  explicit CommandLock(const asio::any_io_executor& executor) : slot_(std::make_shared<Slot>(executor, 1)) {}

  // Waits for the lock; none when the wait was cancelled (the lock is then not held).
  awaitable<std::optional<Guard>> lock() {
    auto [ec] = co_await slot_->async_send(boost::system::error_code{}, as_tuple_awaitable);
    if (ec) co_return std::nullopt;
    co_return Guard(slot_);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace kd::manager
