// The runtime event queue and its end marker.
#include "runtime/runtime_event_queue.hpp"

#include <boost/asio/experimental/channel_error.hpp>

namespace kd::manager {

namespace {

awaitable<void> drain_until_end(std::shared_ptr<detail::RuntimeEventQueueState> state) {
  for (;;) {
    auto [ec, item] = co_await state->channel.async_receive(as_tuple_awaitable);
    if (ec || !item) co_return;
  }
}

}  // namespace

RuntimeEventQueue make_runtime_event_queue(const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::RuntimeEventQueueState>(executor, capacity);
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
  if (closed_) return;
  state->receiver_gone.store(true);
  // Senders may be waiting for room right now; the drain task takes their events until the end marker.
  auto executor = state->channel.get_executor();
  asio::co_spawn(executor, drain_until_end(std::move(state)), asio::detached);
}

awaitable<std::optional<RuntimeEvent>> RuntimeEventReceiver::receive() {
  if (!state_ || closed_) co_return std::nullopt;
  auto [ec, item] = co_await state_->channel.async_receive(as_tuple_awaitable);
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) co_return std::nullopt;
  if (ec || !item) {
    closed_ = true;
    co_return std::nullopt;
  }
  co_return std::move(*item);
}

}  // namespace kd::manager
