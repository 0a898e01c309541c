// The project command queue: sending without waiting, the waiting send of End, and closing.
#include "supervisor/project_command.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kd::manager {

using namespace asio::experimental::awaitable_operators;

CommandSender::CommandSender(std::shared_ptr<CommandChannel> channel) : token_(std::make_shared<Token>()) {
  token_->channel = std::move(channel);
}

CommandSender::TrySend CommandSender::try_send(ProjectCommand command) const {
  if (!token_ || !token_->channel->is_open()) return TrySend::closed;
  if (token_->channel->try_send(boost::system::error_code{}, std::move(command))) return TrySend::queued;
  return token_->channel->is_open() ? TrySend::full : TrySend::closed;
}

awaitable<bool> CommandSender::send_until(ProjectCommand command, std::chrono::steady_clock::time_point deadline) const {
  if (!token_ || !token_->channel->is_open()) co_return false;
  // The command is moved only when the channel takes it, so it is still there for the waiting send.
  if (token_->channel->try_send(boost::system::error_code{}, std::move(command))) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (token_->channel->async_send(boost::system::error_code{}, std::move(command), as_tuple_awaitable) ||
                          timer.async_wait(as_tuple_awaitable));
  if (result.index() != 0) co_return false;
  auto [ec] = std::get<0>(result);
  co_return !ec;
}

CommandQueue make_command_queue(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<CommandChannel>(executor, command_queue_capacity);
  CommandQueue queue;
  queue.sender = CommandSender(channel);
  queue.receiver = std::move(channel);
  return queue;
}

}  // namespace kd::manager
