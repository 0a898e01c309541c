// The Database commands of the command line: db-init, db-stop and db-uninstall. Each prints its own
// progress and its "error: " line and returns the exit code.
#pragma once

#include "admin/service_control.hpp"
#include "base/options.hpp"

#include <filesystem>

namespace kd::manager::database {

// /var/lib/kelvando/Database: the Database folder (it does not follow --data-dir).
std::filesystem::path resolve_database_dir();

int db_init(const ManagerOptions& options);
int db_init(const ManagerOptions& options, admin::ServiceControl& services);
int db_stop();
int db_uninstall(const ManagerOptions& options);
int db_uninstall(const ManagerOptions& options, admin::ServiceControl& services);

}  // namespace kd::manager::database
