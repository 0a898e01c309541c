// The project task: the one long-lived task per project that owns the receiving end of its command queue.
#pragma once

#include "kd/async.hpp"
#include "supervisor/project_command.hpp"

#include <memory>
#include <string>

namespace kd::manager {

class Supervisor;

inline constexpr std::string_view not_running_message = "The project is not running";

// Takes the project's commands until End arrives or the queue closes. Running the Runtime is not part of
// this build yet: Start and Restart are logged as not available; Stop keeps the project stopped (an error
// stays an error) and still broadcasts its status; Reload is answered "The project is not running".
awaitable<void> run_project_task(std::string key, std::shared_ptr<Supervisor> supervisor,
                                 std::shared_ptr<CommandChannel> commands);

}  // namespace kd::manager
