// The state that backup runs, restores and publish applies share: a new lease token, the marking of a
// project's backup as running, and the journal entries of backups and restores.
#pragma once

#include "base/control_error.hpp"
#include "kd/result.hpp"
#include "supervisor/project_key_set.hpp"
#include "supervisor/restore_leases.hpp"

#include <cstdint>
#include <string_view>

namespace kd::manager {

inline constexpr std::uint32_t backup_event_id = 1002;

// 32 bytes of the system random source as 64 lower-case hex digits; internal "No random source" when it fails.
Result<LeaseToken, ControlError> new_lease_token();

// Puts the project into `running_backups` while the restore-lease map is locked, so that a restore cannot
// begin beside it: busy "A restore of this project is running" under a lease, busy "A backup of this project
// is already running" when it is marked already, busy "A new version is being published to this project;
// try again" when a publish apply holds it. The mark is made before the apply set is looked at (an apply
// joins its set before it looks at the running backups), so one of the two always sees the other.
Result<void, ControlError> begin_backup_run(RestoreLeases& leases, ProjectKeySet& running_backups,
                                            const ProjectKeySet& apply_set, std::string_view uuid);

// Takes the mark away once the run's result is recorded.
void end_backup_run(ProjectKeySet& running_backups, std::string_view uuid);

// One system journal entry of the source "Kelvando Runtime" with the event id 1002, as a warning or as
// information. A failure is logged as the warning "Cannot write to the system journal ({})"; the caller goes on.
void write_backup_event(bool warning, std::string_view text);

}  // namespace kd::manager
