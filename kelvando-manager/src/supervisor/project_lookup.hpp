// Naming a project by its id, name or folder; the run commands start, stop and restart; port conflicts.
#pragma once

#include "base/control_error.hpp"
#include "kd/result.hpp"
#include "supervisor/project_status.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kd::manager {

class Supervisor;

// The id of the project that the text names: an exact id first, else the one project whose name or folder
// equals the text without case and without trailing slashes.
Result<std::string, ControlError> find_project_by_name(Supervisor& supervisor, std::string_view text);

// Each queues its command (Start and Restart as not coming from an IDE) and gives the status read right
// after; start and restart are refused while a restore of the project runs or a publish applies to it.
Result<ProjectStatus, ControlError> start_project(Supervisor& supervisor, std::string_view text);
Result<ProjectStatus, ControlError> stop_project(Supervisor& supervisor, std::string_view text);
Result<ProjectStatus, ControlError> restart_project(Supervisor& supervisor, std::string_view text);

struct PortConflict {
  std::string name;  // the other project's name
  std::uint16_t port = 0;
};

// The first other project, in id order, whose status shows one of the ports (its HTTP port compared before
// its HTTPS port); with active_only only projects that are starting, running, stopping or restarting count.
std::optional<PortConflict> find_port_conflict(Supervisor& supervisor, std::string_view skip_uuid,
                                               std::span<const std::uint16_t> ports, bool active_only);

// "The project is busy; try again": the answer when a command could not be queued.
ControlError project_busy_error();

// busy "A new version is being published to this project; try again" while a publish applies files to
// the project folder: a Runtime started then would run a half-written folder.
Result<void, ControlError> ensure_not_publishing(Supervisor& supervisor, std::string_view key);

}  // namespace kd::manager
