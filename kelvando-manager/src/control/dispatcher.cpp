// Routing a command to its operation and turning the result into the reply.
#include "control/dispatcher.hpp"

#include "base/command_line.hpp"
#include "control/backup_commands.hpp"
#include "control/project_commands.hpp"
#include "control/publish_commands.hpp"
#include "supervisor/apply_folder.hpp"
#include "supervisor/project_log_tail.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/project_status_write.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

namespace kd::manager {

namespace {

namespace cmd = kd::control::cmd;
using kd::control::ControlReply;
using kd::control::error_reply;
using kd::control::ok_reply;
using kd::control::status_to_reply;

// Turns one parsed command into one reply. std::visit calls a generic lambda whose `if constexpr`
// chain picks the branch for the command's type; the branch awaits or calls the operation and
// wraps its result, as a project status, as other data or as an error with the request's id. The
// reading loop awaits this reply before it reads the next line, so a slow operation here delays
// the later requests of the same connection.
constexpr std::string_view unexpected_command = "Unexpected command";

// The commands whose subsystem this build does not hold yet answer so, never with a false success.
ControlReply not_available(std::uint64_t id, const kd::control::Command& command) {
  return error_reply(id, ErrorCode::internal,
                     fmt::format("The {} command is not available in this build",
                                 kd::control::command_name(kd::control::tag_of(command))));
}

}  // namespace

// `command` is taken by value so that the branches can move strings out of it and it stays alive
// across every suspension. `context` and `client` are references that the caller must keep valid
// until the reply is there.
awaitable<ControlReply> dispatch_control_command(ControlContext& context, const kd::win::PipeClient& client,
                                                 std::uint64_t id, std::uint64_t connection_id,
                                                 kd::control::Command command) {
  Supervisor& supervisor = *context.supervisor;
  // The lambda is a coroutine that uses its captures after it suspends. Its closure is a temporary
  // that lives to the end of this full expression, so the awaitable must be awaited right here;
  // stored and awaited later, it would refer to a closure that is gone.
  co_return co_await std::visit(
      [&](auto& c) -> awaitable<ControlReply> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Hello>) {
          co_return kd::control::hello_reply(id, manager_version, client.account);
        } else if constexpr (std::is_same_v<C, cmd::List> || std::is_same_v<C, cmd::Watch>) {
          // For a Watch the connection has called start_watch before it came here, so the status
          // subscription is older than this list.
          co_return all_statuses_reply(supervisor, id);
        } else if constexpr (std::is_same_v<C, cmd::Add>) {
          co_return status_to_reply(id, co_await add_project(context, std::move(c.folder), c.auto_start));
        } else if constexpr (std::is_same_v<C, cmd::Remove>) {
          auto removed = co_await remove_project(context, std::move(c.project));
          if (!removed) co_return error_reply(id, removed.error());
          // A removed project has no status left to report, so success carries null as its data.
          co_return ok_reply(id, nullptr);
        } else if constexpr (std::is_same_v<C, cmd::Start>) {
          // Start, stop and restart are plain calls without a co_await: the reply carries the
          // status they return, and the coroutine does not suspend for them.
          co_return status_to_reply(id, start_project(supervisor, c.project));
        } else if constexpr (std::is_same_v<C, cmd::Stop>) {
          co_return status_to_reply(id, stop_project(supervisor, c.project));
        } else if constexpr (std::is_same_v<C, cmd::Restart>) {
          co_return status_to_reply(id, restart_project(supervisor, c.project));
        } else if constexpr (std::is_same_v<C, cmd::AutoStart>) {
          co_return status_to_reply(id, co_await set_auto_start(context, std::move(c.project), c.value));
        } else if constexpr (std::is_same_v<C, cmd::Apply>) {
          auto applied = co_await apply_project_folder(context.supervisor, std::move(c.project), false);
          if (!applied) co_return error_reply(id, applied.error());
          // Only the status of the outcome goes to the client; it is wrapped in a Result because
          // that is the form status_to_reply is given in the other branches.
          co_return status_to_reply(id, Result<ProjectStatus, ControlError>(std::move(applied->status)));
        } else if constexpr (std::is_same_v<C, cmd::Rollback>) {
          co_return status_to_reply(id, co_await rollback_project(context, std::move(c.project)));
        } else if constexpr (std::is_same_v<C, cmd::Logs>) {
          auto lines = co_await read_runtime_log_tail(supervisor, c.project, c.lines);
          if (!lines) co_return error_reply(id, lines.error());
          // Made an array explicitly, so that a log without lines answers with [] and not with
          // null; two lines "a" and "b" give ["a","b"].
          json::Ordered data = json::Ordered::array();
          for (auto& line : *lines) data.push_back(std::move(line));
          co_return ok_reply(id, std::move(data));
        } else if constexpr (std::is_same_v<C, cmd::IdeSession> || std::is_same_v<C, cmd::IdeStart> ||
                             std::is_same_v<C, cmd::IdeApply> || std::is_same_v<C, cmd::Reload>) {
          // Served by the connection itself, which holds their state.
          co_return error_reply(id, ErrorCode::bad_request, std::string(unexpected_command));
        } else if constexpr (std::is_same_v<C, cmd::PublishStatus> || std::is_same_v<C, cmd::PublishEnable> ||
                             std::is_same_v<C, cmd::PublishPairingCode> ||
                             std::is_same_v<C, cmd::PublishCancelPairing> ||
                             std::is_same_v<C, cmd::PublishRevokeKey> || std::is_same_v<C, cmd::PublishAllow>) {
          // This takes the whole variant, not `c`, so nothing may be moved out of `c` before the
          // call.
          co_return co_await publish_command_reply(context, client, id, command);
        } else if constexpr (is_backup_command<C>) {
          // Here the typed `c` is passed, which selects the overload. It is the one branch that
          // needs connection_id, as the owner of a lease.
          co_return co_await backup_command(context, client, id, connection_id, c);
        } else {
          // A command type without a branch of its own still compiles and ends here with an
          // internal error, so the compiler does not point out a forgotten branch.
          co_return not_available(id, command);
        }
      },
      command);
}

}  // namespace kd::manager
