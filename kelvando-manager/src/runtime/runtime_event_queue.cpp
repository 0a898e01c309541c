// The runtime event queue and its end marker.
#include "runtime/runtime_event_queue.hpp"

namespace kd::manager {

namespace {

using State = detail::RuntimeEventQueueState;

// Takes the channel's items one at a time into the slot until the end marker; discards them once the
// receiver is gone.
awaitable<void> forward_events(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, item] = co_await state->channel.async_receive(as_tuple_awaitable);
    bool end = ec || !item;
    if (!state->receiver_gone.load()) {
      state->slot.emplace(end ? std::nullopt : std::move(item));
      state->wake.cancel();
      if (end) co_return;
      while (state->slot && !state->receiver_gone.load()) {
        state->room.expires_at(asio::steady_timer::time_point::max());
        co_await state->room.async_wait(as_tuple_awaitable);
      }
    }
    if (end) co_return;
  }
}

}  // namespace

RuntimeEventQueue make_runtime_event_queue(const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<State>(executor, capacity);
  asio::co_spawn(executor, forward_events(state), asio::detached);
  return RuntimeEventQueue{RuntimeEventReceiver(state), RuntimeEventSender(state)};
}

RuntimeEventSender& RuntimeEventSender::operator=(RuntimeEventSender&& other) noexcept {
  if (this != &other) {
    RuntimeEventSender old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

RuntimeEventSender::~RuntimeEventSender() {
  // A sender dropped without finish(): end the queue if there is room for the marker.
  if (release()) {
    auto state = std::move(state_);
    state->channel.try_send(boost::system::error_code{}, std::nullopt);
  }
}

bool RuntimeEventSender::release() { return state_ && state_->senders.fetch_sub(1) == 1; }

RuntimeEventSender RuntimeEventSender::another() const {
  if (!state_) return RuntimeEventSender();
  state_->senders.fetch_add(1);
  return RuntimeEventSender(state_);
}

awaitable<void> RuntimeEventSender::send(RuntimeEvent event) {
  if (!state_ || state_->receiver_gone.load()) co_return;
  auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::optional<RuntimeEvent>(std::move(event)),
                                                  as_tuple_awaitable);
  (void)ec;  // a closed queue drops the event
}

awaitable<void> RuntimeEventSender::finish() {
  if (!state_) co_return;
  auto state = std::move(state_);
  if (state->senders.fetch_sub(1) != 1) co_return;
  auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::nullopt, as_tuple_awaitable);
  (void)ec;
}

RuntimeEventReceiver& RuntimeEventReceiver::operator=(RuntimeEventReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
    closed_ = other.closed_;
  }
  return *this;
}

RuntimeEventReceiver::~RuntimeEventReceiver() { drop(); }

void RuntimeEventReceiver::drop() {
  if (!state_) return;
  auto state = std::move(state_);
  state->receiver_gone.store(true);
  state->slot.reset();
  state->room.cancel();  // the forwarding task drains the channel until the end marker
}

awaitable<std::optional<RuntimeEvent>> RuntimeEventReceiver::receive() {
  if (!state_ || closed_) co_return std::nullopt;
  auto state = state_;
  for (;;) {
    if (state->slot) {
      std::optional<RuntimeEvent> item = std::move(*state->slot);
      state->slot.reset();
      state->room.cancel();
      if (!item) closed_ = true;
      co_return item;
    }
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(as_tuple_awaitable);
    // Cancelled from outside: leave whatever has come in the slot for the next call.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::nullopt;
  }
}

}  // namespace kd::manager
