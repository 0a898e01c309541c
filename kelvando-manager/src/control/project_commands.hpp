// The project commands of the control socket that change the registry: add, remove, autoStart and rollback.
#pragma once

#include "control/control_context.hpp"
#include "base/control_error.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "supervisor/project_status.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace kd::manager {

// How long remove waits for the project's task to end before it takes the project out all the same.
inline constexpr std::chrono::seconds remove_task_end_limit{35};

// Checks the folder, refuses duplicates and port conflicts, saves projects.json with the new project and
// only then registers it (stopped, whatever auto_start says).
awaitable<Result<ProjectStatus, ControlError>> add_project(ControlContext& context, std::string folder, bool auto_start);

// Unregisters a stopped project: projects.json first, then its task, entry, browser entry and last good
// copies; watchers get a removed event.
awaitable<Result<void, ControlError>> remove_project(ControlContext& context, std::string project,
                                                     std::chrono::milliseconds task_end_limit = remove_task_end_limit);

// Sets the saved autoStart flag; starts or stops nothing.
awaitable<Result<ProjectStatus, ControlError>> set_auto_start(ControlContext& context, std::string project, bool value);

// Switches the project to its last good copy (runFrom lastGood, a rollback record) and restarts it, or
// starts it when it is stopped.
awaitable<Result<ProjectStatus, ControlError>> rollback_project(ControlContext& context, std::string project);

// Deletes last-good, last-good.tmp, last-good.old and publish-version.json of a project's state folder,
// ignoring errors. Nothing is touched unless the id is a valid project id and the state folder is a real
// folder directly inside the data folder.
void delete_last_good_copies(const std::filesystem::path& data_dir, const std::string& uuid);

}  // namespace kd::manager
