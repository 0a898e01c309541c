// The bounded queue that carries RuntimeEvents from a run's two output pumps to the run.
#pragma once

#include "kd/async.hpp"
#include "runtime/runtime_line.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace kd::manager {

inline constexpr std::size_t runtime_event_queue_capacity = 32;

namespace detail {
struct RuntimeEventQueueState {
  // An empty optional is the end marker, sent by the last sender when it finishes.
  Channel<std::optional<RuntimeEvent>> channel;
  std::atomic<int> senders{1};
  std::atomic<bool> receiver_gone{false};
  // The receiving side, on the receiver's executor: the channel's only receive is made by a forwarding task
  // that is never cancelled, because a cancelled receive leaves a buffered channel of Boost 1.81 without its
  // buffer (senders then wait for every event, and try_send fails). The task puts one item at a time into
  // `slot` and wakes the receiver through `wake`; the receiver frees the slot and wakes the task via `room`.
  std::optional<std::optional<RuntimeEvent>> slot;
  asio::steady_timer wake;
  asio::steady_timer room;
  RuntimeEventQueueState(const asio::any_io_executor& ex, std::size_t capacity)
      : channel(ex, capacity), wake(ex), room(ex) {}
};
}  // namespace detail

// One pump's end of the queue. send() waits while the queue is full, so a run that does not take events
// slows the Runtime's output down instead of losing events; once the run is gone, events are dropped.
class RuntimeEventSender {
 public:
  RuntimeEventSender() = default;
  explicit RuntimeEventSender(std::shared_ptr<detail::RuntimeEventQueueState> state) : state_(std::move(state)) {}
  RuntimeEventSender(RuntimeEventSender&&) noexcept = default;
  RuntimeEventSender& operator=(RuntimeEventSender&& other) noexcept;
  RuntimeEventSender(const RuntimeEventSender&) = delete;
  RuntimeEventSender& operator=(const RuntimeEventSender&) = delete;
  ~RuntimeEventSender();

  // Another sender of the same queue; the queue ends when every sender has finished.
  RuntimeEventSender another() const;

  awaitable<void> send(RuntimeEvent event);
  // This sender is done; the last one to finish ends the queue (after the events before it).
  awaitable<void> finish();

 private:
  bool release();  // true when this was the last sender
  std::shared_ptr<detail::RuntimeEventQueueState> state_;
};

// The run's end of the queue, used on the executor the queue was made with (the run's strand). Dropping it
// discards every later event: the forwarding task takes them until the pumps finish, so no pump ever waits
// for a run that is gone.
class RuntimeEventReceiver {
 public:
  RuntimeEventReceiver() = default;
  explicit RuntimeEventReceiver(std::shared_ptr<detail::RuntimeEventQueueState> state) : state_(std::move(state)) {}
  RuntimeEventReceiver(RuntimeEventReceiver&&) noexcept = default;
  RuntimeEventReceiver& operator=(RuntimeEventReceiver&& other) noexcept;
  RuntimeEventReceiver(const RuntimeEventReceiver&) = delete;
  RuntimeEventReceiver& operator=(const RuntimeEventReceiver&) = delete;
  ~RuntimeEventReceiver();

  // The next event; none once every sender has finished (and then always none). When the wait is
  // cancelled (raced against another source) it gives none, the queue stays open and no event is lost:
  // an event that arrives as the cancellation does is kept for the next call.
  awaitable<std::optional<RuntimeEvent>> receive();
  bool is_closed() const { return closed_; }

 private:
  void drop();
  std::shared_ptr<detail::RuntimeEventQueueState> state_;
  bool closed_ = false;
};

struct RuntimeEventQueue {
  RuntimeEventReceiver receiver;
  RuntimeEventSender sender;  // make more with sender.another()
};
// `executor` is the receiver's (the run's strand); the forwarding task starts on it at once.
RuntimeEventQueue make_runtime_event_queue(const asio::any_io_executor& executor,
                                           std::size_t capacity = runtime_event_queue_capacity);

}  // namespace kd::manager
