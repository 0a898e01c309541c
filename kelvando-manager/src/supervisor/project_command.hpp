// ProjectCommand and each project's bounded command queue, whose senders never wait.
#pragma once

#include "async/bounded_queue.hpp"
#include "kd/control/control_error.hpp"
#include "supervisor/reload_answer.hpp"
#include "kd/async.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

namespace kd::manager {

using control::ControlError;

namespace command {
// `ide_session` names the control connection whose IDE session asked for an IDE run (0 for none): only that
// session is told the run's IDE monitor.
struct Start {
  bool ide = false;
  std::uint64_t ide_session = 0;
};
struct Stop {};
struct Restart {
  bool ide = false;
  std::uint64_t ide_session = 0;
};
// Ends the project task.
struct End {};
// A reload request of an IDE; the Runtime's answer object or an error goes back through `answer`, and a
// command dropped without an answer closes it.
struct Reload {
  std::string nonce;
  ReloadAnswerSender answer;
};
}  // namespace command

using ProjectCommand = std::variant<command::Start, command::Stop, command::Restart, command::End, command::Reload>;

inline constexpr std::size_t command_queue_capacity = 16;

// The project task receives from it; a CommandSender sends to it.
using CommandChannel = BoundedQueue<ProjectCommand>;

// A sending side of a project's queue. Copies share one token; when the last copy is gone the queue is
// closed (what is queued is dropped), so the project task sees the end of its queue (as when its entry is
// replaced or removed).
class CommandSender {
 public:
  using TrySend = manager::TrySend;

  CommandSender() = default;
  explicit CommandSender(const CommandChannel& queue) : token_(std::make_shared<Token>(queue)) {}

  // Never waits; a refused command is dropped.
  TrySend try_send(ProjectCommand command) const;
  // Waits for room in the queue, at most until the deadline. False when the queue is closed, the deadline
  // passed or the wait was cancelled.
  awaitable<bool> send_until(ProjectCommand command, std::chrono::steady_clock::time_point deadline) const;

  explicit operator bool() const { return token_ != nullptr; }

 private:
  struct Token {
    CommandChannel queue;
    CommandChannel::Sender sender;
    explicit Token(const CommandChannel& q) : queue(q), sender(q.sender()) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { queue.close(); }
  };
  std::shared_ptr<Token> token_;
};

struct CommandQueue {
  CommandSender sender;
  std::shared_ptr<CommandChannel> receiver;
};

// A new queue of `command_queue_capacity` commands.
CommandQueue make_command_queue();

}  // namespace kd::manager
