// One backup run, the road shared by the scheduler and the backupRun command: the project marked as
// running, the Manager-wide backup lock, the job, and its result in the log, the journal and lastRun.
#pragma once

#include "base/control_error.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "supervisor/project_status.hpp"
#include "supervisor/supervisor.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kd::manager {

// Runs one backup of the project and records its outcome (lastRun, the log, and a journal warning on
// failure). Does nothing when the project holds a restore lease, is being published to, or already has a
// backup in progress.
awaitable<void> run_scheduled_backup(std::shared_ptr<Supervisor> supervisor, std::string uuid);

// backupRun: the project by its id, name or folder; busy while a restore of it runs; invalid without a
// schedule; busy while its backup runs or a new version is being applied. Starts the run in the background
// and answers with the project's status.
Result<ProjectStatus, ControlError> start_backup_now(std::shared_ptr<Supervisor> supervisor, std::string_view project);

}  // namespace kd::manager
