// The Manager's side of a restore that a client performs: the lease taken and given back, and the report of
// the finished restore (the integrity state moved aside, restore.json, the log and the journal).
#pragma once

#include "backups/restore_marker.hpp"
#include "base/control_error.hpp"
#include "kd/async.hpp"
#include "kd/control/command.hpp"
#include "kd/result.hpp"
#include "supervisor/supervisor.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view before_restore_infix = ".before-restore-";

// restoreBegin, under the command lock: a stopped (or failed) project gets a lease of this connection and
// its token, data {"token": ...}. Busy while it is active, leased, or being backed up.
awaitable<Result<LeaseToken, ControlError>> begin_restore(std::shared_ptr<Supervisor> supervisor, std::string project,
                                                          std::uint64_t connection_id);

// restoreEnd: the lease ends when the token is its own; else invalid "No such restore".
Result<void, ControlError> end_restore(Supervisor& supervisor, std::string_view project, const LeaseToken& token);

// restored: checks the lease, its token and the restore time; when audit data came back and the Runtime's
// integrity state exists, moves it aside, but only once a safety copy made at that time is found (the
// folder copy, else a copy of one of the project's databases); writes restore.json; logs and journals the
// report (a warning with the previous values when the state was reset); marks the lease reported.
awaitable<Result<void, ControlError>> report_restore(std::shared_ptr<Supervisor> supervisor, std::string project,
                                                     control::RestoredInfo info, std::string user);

}  // namespace kd::manager
