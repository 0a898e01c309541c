// Bringing a project's backup block up to date after its schedule or its running mark changed.
#pragma once

#include "supervisor/supervisor.hpp"

#include <string_view>

namespace kd::manager {

// Rebuilds the project's backup block from its saved schedule and its mark in running_backups, in the
// machine's zone, and publishes the new status. A project that is gone is left alone.
void refresh_backup_status(Supervisor& supervisor, std::string_view uuid);

}  // namespace kd::manager
