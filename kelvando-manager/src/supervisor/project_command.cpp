// The project command queue: sending without waiting, the waiting send of End, and making a queue.
#include "supervisor/project_command.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kd::manager {

using namespace asio::experimental::awaitable_operators;

CommandSender::TrySend CommandSender::try_send(ProjectCommand command) const {
  if (!token_) return TrySend::closed;
  return token_->sender.try_send(std::move(command));
}

awaitable<bool> CommandSender::send_until(ProjectCommand command, std::chrono::steady_clock::time_point deadline) const {
  if (!token_) co_return false;
  // A deadline that has passed leaves one try without waiting.
  if (std::chrono::steady_clock::now() >= deadline) co_return try_send(std::move(command)) == TrySend::queued;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Both sources are made before the wait: g++ 12 mishandles temporaries inside co_await. A send that
  // loses to the deadline drops its command.
  awaitable<bool> sending = token_->sender.send(std::move(command));
  auto expiry = timer.async_wait(as_tuple_awaitable);
  auto result = co_await (std::move(sending) || std::move(expiry));
  co_return result.index() == 0 && std::get<0>(result);
}

CommandQueue make_command_queue() {
  auto queue = std::make_shared<CommandChannel>(command_queue_capacity);
  CommandQueue made;
  made.sender = CommandSender(*queue);
  made.receiver = std::move(queue);
  return made;
}

}  // namespace kd::manager
