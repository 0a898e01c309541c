// The commands that bind state to one control connection: watch, ideSession, ideStart, ideApply and reload.
#pragma once

#include "async/stoppable_task.hpp"
#include "control/control_context.hpp"
#include "control/ide_session.hpp"
#include "control/writer_queue.hpp"
#include "kd/async.hpp"
#include "kd/control/command.hpp"
#include "kd/control/control_reply.hpp"
#include "kd/win/pipe_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kd::manager {

namespace connection_step {
struct Reply {
  kd::control::ControlReply reply;
};
// A task of the connection answers later, or the reply has been queued already.
struct AnsweredLater {};
// The connection ends (its reply could not be queued).
struct EndConnection {};
}  // namespace connection_step
using ConnectionStep = std::variant<connection_step::Reply, connection_step::AnsweredLater, connection_step::EndConnection>;

// The connection's IDE session: its project and the way into its task.
struct AttachedIdeSession {
  std::string key;
  IdeCommandQueue::Sender commands;
};

class ConnectionCommands {
 public:
  ConnectionCommands(ControlContext& context, WriterQueue& queue, std::uint64_t connection_id)
      : context_(context), queue_(queue), connection_id_(connection_id) {}

  // The commands served here; every other one goes to the dispatcher.
  static bool serves(const kd::control::Command& command);

  // Starts the status watch with the connection's first watch; the list reply still comes from the
  // dispatcher.
  void start_watch();

  // `replies` is the handler's sender of the writer queue, through which an attach queues its reply.
  awaitable<ConnectionStep> serve(const kd::win::PipeClient& client, std::uint64_t id, kd::control::Command& command,
                                  const WriterQueue::Sender& replies);

  // The disconnect: the watch, the IDE session and the last reload are stopped and awaited.
  awaitable<void> end();

 private:
  awaitable<ConnectionStep> attach(const kd::win::PipeClient& client, std::uint64_t id,
                                   const kd::control::cmd::IdeSession& request, const WriterQueue::Sender& replies);
  ConnectionStep queue_ide_command(std::uint64_t id, const std::string& project, PendingIdeCommand::Kind kind);
  ConnectionStep reload(std::uint64_t id, const kd::control::cmd::Reload& request);
  // The connection's session is attached to the project that the text names.
  bool session_matches(const std::string& project) const;

  ControlContext& context_;
  WriterQueue& queue_;
  std::uint64_t connection_id_;
  std::optional<WatchSender> watch_stop_;  // the watch task races it in every wait
  TaskHandle watch_task_;
  std::optional<AttachedIdeSession> ide_;
  StoppableTask ide_task_;
  StoppableTask reload_;
};

}  // namespace kd::manager
