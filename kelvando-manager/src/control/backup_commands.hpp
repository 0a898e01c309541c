// The backup and restore commands of the control socket: backupSchedule, backupRun, restoreBegin, restored
// and restoreEnd, each turned into its reply.
#pragma once

#include "control/control_context.hpp"
#include "kd/async.hpp"
#include "kd/control/command.hpp"
#include "kd/control/control_reply.hpp"
#include "kd/win/pipe_client.hpp"

#include <cstdint>
#include <type_traits>

namespace kd::manager {

// Picks out the five backup and restore commands at compile time and declares one backup_command
// overload for each. dispatch_control_command tests the command's type with is_backup_command and
// then calls backup_command with that typed command, so overload resolution chooses the operation.
// The two lists must stay in step: an overload whose type is left out of the test is not reached
// from there, and its command gets the "not available" reply.
template <class C>
inline constexpr bool is_backup_command =
    std::is_same_v<C, kd::control::cmd::BackupSchedule> || std::is_same_v<C, kd::control::cmd::BackupRun> ||
    std::is_same_v<C, kd::control::cmd::RestoreBegin> || std::is_same_v<C, kd::control::cmd::Restored> ||
    std::is_same_v<C, kd::control::cmd::RestoreEnd>;

// Each answers the request `id` of a client over the connection `connection_id` (the lease's owner).
awaitable<kd::control::ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient& client,
                                                    std::uint64_t id, std::uint64_t connection_id,
                                                    kd::control::cmd::BackupSchedule& command);
// The parameters are references, so they must outlive the awaitable; the dispatcher awaits it at
// once and keeps the command in its own coroutine frame meanwhile.
awaitable<kd::control::ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient& client,
                                                    std::uint64_t id, std::uint64_t connection_id,
                                                    kd::control::cmd::BackupRun& command);
awaitable<kd::control::ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient& client,
                                                    std::uint64_t id, std::uint64_t connection_id,
                                                    kd::control::cmd::RestoreBegin& command);
awaitable<kd::control::ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient& client,
                                                    std::uint64_t id, std::uint64_t connection_id,
                                                    kd::control::cmd::Restored& command);
// On a disconnect handle_control_connection ends the leases of `connection_id` itself, so a client
// that goes without sending this command leaves none behind under that id.
awaitable<kd::control::ControlReply> backup_command(ControlContext& context, const kd::win::PipeClient& client,
                                                    std::uint64_t id, std::uint64_t connection_id,
                                                    kd::control::cmd::RestoreEnd& command);

}  // namespace kd::manager
