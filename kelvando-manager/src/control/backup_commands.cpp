// The backup and restore commands: their operations in the backups, and the replies.
#include "control/backup_commands.hpp"

#include "backups/backup_run.hpp"
#include "backups/restore_coordination.hpp"
#include "backups/schedule_command.hpp"
#include "supervisor/supervisor.hpp"

namespace kd::manager {

namespace cmd = kd::control::cmd;
using kd::control::ControlReply;
using kd::control::error_reply;
using kd::control::ok_reply;
using kd::control::status_to_reply;

namespace {

// Carries out the backup and restore commands of the control protocol and turns each outcome into
// a reply with the request's id. The overload of backup_command is chosen by the type of its last
// parameter. As coroutines they hold their reference parameters only by reference, so the context,
// client and command must live until the reply is ready.
ControlReply void_reply(std::uint64_t id, const Result<void, ControlError>& done) {
  if (!done) return error_reply(id, done.error());
  return ok_reply(id, nullptr);
}

}  // namespace

// The fields are moved out of c, so the caller must not use them afterwards.
awaitable<ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient&, std::uint64_t id,
                                       std::uint64_t, cmd::BackupSchedule& c) {
  co_return status_to_reply(id, co_await set_backup_schedule(context.supervisor, std::move(c.project), std::move(c.schedule)));
}

// Nothing is awaited: the reply tells how start_backup_now returned.
awaitable<ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient&, std::uint64_t id,
                                       std::uint64_t, cmd::BackupRun& c) {
  co_return status_to_reply(id, start_backup_now(context.supervisor, c.project));
}

awaitable<ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient&, std::uint64_t id,
                                       std::uint64_t connection_id, cmd::RestoreBegin& c) {
  auto token = co_await begin_restore(context.supervisor, std::move(c.project), connection_id);
  if (!token) co_return error_reply(id, token.error());
  json::Ordered data = json::Ordered::object();
  // Copies the token's text into the reply; the client sends a token back with RestoreEnd.
  data["token"] = std::string(token->text.view());
  co_return ok_reply(id, std::move(data));
}

awaitable<ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient& client, std::uint64_t id,
                                       std::uint64_t, cmd::Restored& c) {
  // The account comes from the pipe client, not from the command's own fields.
  co_return void_reply(id, co_await report_restore(context.supervisor, std::move(c.project), std::move(c.info), client.account));
}

awaitable<ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient&, std::uint64_t id,
                                       std::uint64_t, cmd::RestoreEnd& c) {
  // Dereferences the supervisor, so the context must hold one here.
  co_return void_reply(id, end_restore(*context.supervisor, c.project, c.token));
}

}  // namespace kd::manager
