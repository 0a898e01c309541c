// The bounded queue that carries RuntimeEvents from a run's two output pumps to the run.
#pragma once

#include "async/bounded_queue.hpp"
#include "kd/async.hpp"
#include "runtime/runtime_line.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace kd::manager {

inline constexpr std::size_t runtime_event_queue_capacity = 32;

using RuntimeEventChannel = BoundedQueue<RuntimeEvent>;

// One pump's end of the queue. send() waits while the queue is full, so a run that does not take events
// slows the Runtime's output down instead of losing events; once the run is gone, events are dropped.
class RuntimeEventSender {
 public:
  RuntimeEventSender() = default;
  explicit RuntimeEventSender(RuntimeEventChannel::Sender sender) : sender_(std::move(sender)) {}
  RuntimeEventSender(RuntimeEventSender&&) noexcept = default;
  RuntimeEventSender& operator=(RuntimeEventSender&&) noexcept = default;
  RuntimeEventSender(const RuntimeEventSender&) = delete;
  RuntimeEventSender& operator=(const RuntimeEventSender&) = delete;

  // Another sender of the same queue; the queue ends when every sender has finished.
  RuntimeEventSender another() const { return RuntimeEventSender(sender_); }

  awaitable<void> send(RuntimeEvent event) {
    bool queued = co_await sender_.send(std::move(event));
    (void)queued;  // a closed queue (the run is gone) drops the event
  }
  // This sender is done; the last one to finish ends the queue (after the events before it).
  awaitable<void> finish() {
    sender_.reset();
    co_return;
  }

 private:
  RuntimeEventChannel::Sender sender_;
};

// The run's end of the queue. Dropping it closes the queue: waiting and later sends return at once and
// drop their events, so no pump ever waits for a run that is gone.
class RuntimeEventReceiver {
 public:
  RuntimeEventReceiver() = default;
  explicit RuntimeEventReceiver(RuntimeEventChannel queue) : queue_(std::move(queue)) {}
  RuntimeEventReceiver(RuntimeEventReceiver&& other) noexcept : queue_(std::exchange(other.queue_, std::nullopt)) {}
  RuntimeEventReceiver& operator=(RuntimeEventReceiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::exchange(other.queue_, std::nullopt);
    }
    return *this;
  }
  RuntimeEventReceiver(const RuntimeEventReceiver&) = delete;
  RuntimeEventReceiver& operator=(const RuntimeEventReceiver&) = delete;
  ~RuntimeEventReceiver() { close(); }

  // The next event; none once every sender has finished and the queue is drained, or when the wait was
  // cancelled (nothing queued is lost). Not for racing with `||`: race wait_ready() and take with
  // try_receive(), as BoundedQueue explains.
  awaitable<std::optional<RuntimeEvent>> receive() {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->receive();
  }
  // True once an event is queued or the queue has ended; takes nothing. False when cancelled.
  awaitable<bool> wait_ready() {
    if (!queue_) co_return true;
    co_return co_await queue_->wait_ready();
  }
  std::optional<RuntimeEvent> try_receive() { return queue_ ? queue_->try_receive() : std::nullopt; }
  // Every sender has finished and every event was taken.
  bool is_closed() const { return !queue_ || queue_->is_closed(); }

 private:
  void close() {
    if (queue_) queue_->close();
    queue_.reset();
  }
  std::optional<RuntimeEventChannel> queue_;
};

struct RuntimeEventQueue {
  RuntimeEventReceiver receiver;
  RuntimeEventSender sender;  // make more with sender.another()
};

inline RuntimeEventQueue make_runtime_event_queue(std::size_t capacity = runtime_event_queue_capacity) {
  RuntimeEventChannel queue(capacity);
  RuntimeEventSender sender(queue.sender());
  return RuntimeEventQueue{RuntimeEventReceiver(std::move(queue)), std::move(sender)};
}

}  // namespace kd::manager
