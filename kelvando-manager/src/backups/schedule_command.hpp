// The backupSchedule command: a project's schedule checked and set, or turned off, and saved.
#pragma once

#include "base/control_error.hpp"
#include "kd/async.hpp"
#include "kd/control/command.hpp"
#include "kd/result.hpp"
#include "supervisor/project_status.hpp"
#include "supervisor/supervisor.hpp"

#include <optional>
#include <string>

namespace kd::manager {

// Under the command lock from its start to its answer: the project, the checks in their order (weekday,
// time, keep, parts, folder, a folder another project of the same name uses, password), then with
// checkOnly the unchanged status; else the new schedule (lastRun carried over, the password protected or
// kept) in the map and in projects.json (put back when the save fails), its log line, the refreshed status.
// No schedule turns it off. The request's password is wiped when the request goes.
awaitable<Result<ProjectStatus, ControlError>> set_backup_schedule(std::shared_ptr<Supervisor> supervisor,
                                                                   std::string project,
                                                                   std::optional<control::BackupScheduleInput> input);

}  // namespace kd::manager
