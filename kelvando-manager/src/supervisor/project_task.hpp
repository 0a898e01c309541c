// The project task: the one long-lived task per project that owns the receiving end of its command queue
// and decides when the project's Runtime runs.
#pragma once

#include "kd/async.hpp"
#include "supervisor/project_command.hpp"

#include <memory>
#include <string>

namespace kd::manager {

class Supervisor;

inline constexpr std::string_view not_running_message = "The project is not running";

// Stopped until Start or Restart; then runs the Runtime (the run reads the commands meanwhile) and turns
// each outcome into the project's state: stopped, error, or restarting after a delay of 2, 4, 8 ... 60 s
// (reset by a run of 300 s or more, and by Start or Restart). Ends on End or when the queue closes.
awaitable<void> run_project_task(std::string key, std::shared_ptr<Supervisor> supervisor,
                                 std::shared_ptr<CommandChannel> commands);

}  // namespace kd::manager
