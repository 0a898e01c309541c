// CommandInbox: the project task's end of its command queue, a receive that can be raced against other
// sources without losing a command.
#pragma once

#include "kd/async.hpp"
#include "supervisor/project_command.hpp"

#include <memory>
#include <optional>

namespace kd::manager {

namespace detail {
struct CommandInboxState {
  std::shared_ptr<CommandChannel> channel;
  // A cancelled receive of a Boost 1.81 channel leaves a buffered channel without its buffer (try_send then
  // fails at once), so the channel's only receive is made by a forwarding task that is never cancelled.
  // It puts one command at a time into `slot`, wakes the reader through `wake` and waits for `room`.
  std::optional<ProjectCommand> slot;
  bool closed = false;
  bool reader_gone = false;
  asio::steady_timer wake;
  asio::steady_timer room;
  CommandInboxState(const asio::any_io_executor& ex, std::shared_ptr<CommandChannel> ch)
      : channel(std::move(ch)), wake(ex), room(ex) {}
};
}  // namespace detail

// Used on one strand: the executor it was made with, which the reader's coroutine runs on as well.
class CommandInbox {
 public:
  CommandInbox(const asio::any_io_executor& strand, std::shared_ptr<CommandChannel> channel);
  CommandInbox(const CommandInbox&) = delete;
  CommandInbox& operator=(const CommandInbox&) = delete;
  ~CommandInbox();

  // The next command; none when the queue is closed, or when the wait was cancelled from outside (then
  // nothing is lost: a command that came in stays for the next call).
  awaitable<std::optional<ProjectCommand>> receive();
  bool is_closed() const { return state_->closed && !state_->slot; }

 private:
  std::shared_ptr<detail::CommandInboxState> state_;
};

}  // namespace kd::manager
