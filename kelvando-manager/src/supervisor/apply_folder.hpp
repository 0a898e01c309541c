// Apply of the project folder: a project runs its folder again, with a local version record for the build
// put back into service, and a restart.
#pragma once

#include "base/control_error.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "supervisor/project_status.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace kd::manager {

class Supervisor;

// The status after the command was queued, and the start count that the start it causes reaches.
struct AppliedFolder {
  ProjectStatus status;
  std::uint64_t start_number = 0;
};

// Restart for a project that is starting, running, stopping or restarting, else Start when
// `start_when_stopped`, else nothing; the start number the start will reach. busy "The project is busy; try
// again" when the command could not be queued, not_found "No such project" without the project.
Result<std::uint64_t, ControlError> queue_restart(Supervisor& supervisor, const std::string& key, bool ide,
                                                  bool start_when_stopped, std::uint64_t ide_session = 0);

// Under the command lock: runFrom folder (saved), a local record when the version record describes other
// content and the folder holds a current build, then Restart for an active project (Start for a stopped
// one only when an IDE asks). A command that could not be queued is busy, never success.
awaitable<Result<AppliedFolder, ControlError>> apply_project_folder(std::shared_ptr<Supervisor> supervisor,
                                                                   std::string project, bool ide,
                                                                   std::uint64_t ide_session = 0);

}  // namespace kd::manager
