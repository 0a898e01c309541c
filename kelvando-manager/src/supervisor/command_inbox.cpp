// The project task's command inbox and its forwarding task.
#include "supervisor/command_inbox.hpp"

namespace kd::manager {

namespace {

using State = detail::CommandInboxState;

// Ends when the queue is closed (the project task's end closes it); once the reader is gone, later
// commands are dropped.
awaitable<void> forward_commands(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, command] = co_await state->channel->async_receive(as_tuple_awaitable);
    if (ec) {
      state->closed = true;
      state->wake.cancel();
      co_return;
    }
    if (state->reader_gone) continue;
    state->slot.emplace(std::move(command));
    state->wake.cancel();
    while (state->slot && !state->reader_gone) {
      state->room.expires_at(asio::steady_timer::time_point::max());
      co_await state->room.async_wait(as_tuple_awaitable);
    }
  }
}

}  // namespace

CommandInbox::CommandInbox(const asio::any_io_executor& strand, std::shared_ptr<CommandChannel> channel)
    : state_(std::make_shared<State>(strand, std::move(channel))) {
  asio::co_spawn(strand, forward_commands(state_), asio::detached);
}

CommandInbox::~CommandInbox() {
  state_->reader_gone = true;
  state_->slot.reset();
  state_->room.cancel();
}

awaitable<std::optional<ProjectCommand>> CommandInbox::receive() {
  auto state = state_;
  for (;;) {
    if (state->slot) {
      std::optional<ProjectCommand> command = std::move(state->slot);
      state->slot.reset();
      state->room.cancel();
      co_return command;
    }
    if (state->closed) co_return std::nullopt;
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(as_tuple_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::nullopt;
  }
}

}  // namespace kd::manager
