// CommandLock: the Supervisor's asynchronous lock with one holder, served in the order of asking; the only
// lock that is held across waits (by the commands and jobs that change the registry in several steps).
#pragma once

#include "kd/async.hpp"

#include <memory>

namespace kd::manager {

class CommandLock {
  using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Held while it lives; moving hands the hold over.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        slot_ = std::move(other.slot_);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return slot_ != nullptr; }

   private:
    void release() {
      if (slot_) slot_->try_receive([](boost::system::error_code) {});
      slot_.reset();
    }
    std::shared_ptr<Slot> slot_;
  };

  explicit CommandLock(const asio::any_io_executor& executor) : slot_(std::make_shared<Slot>(executor, 1)) {}

  // Waits until every earlier caller has released it; an empty guard when the wait was cancelled.
  awaitable<Guard> lock() {
    auto [ec] = co_await slot_->async_send(boost::system::error_code{}, as_tuple_awaitable);
    if (ec) co_return Guard{};
    co_return Guard(slot_);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace kd::manager
