// A reload of a project's IDE run: the checks, the Reload command and the wait for the Runtime's answer.
#pragma once

#include "kd/async.hpp"
#include "supervisor/reload_answer.hpp"

#include <memory>
#include <string>

namespace kd::manager {

class Supervisor;

// Checks the nonce and the project (named by id, name or folder), queues Reload on the project's command
// queue and waits for the answer. At most one reload of a project is under way; its busy flag is cleared
// before this returns, also when the wait is cancelled.
awaitable<ReloadAnswer> reload_project(std::shared_ptr<Supervisor> supervisor, std::string project,
                                       std::string nonce);

}  // namespace kd::manager
