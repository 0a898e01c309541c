// kelvando-database.service: the systemd unit that runs the cluster as the kelvando-database user.
#pragma once

#include "admin/service_control.hpp"
#include "kd/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kd::manager::database {

inline constexpr std::string_view database_display_name = "Kelvando Database";

// The unit's whole text for the server program and the cluster's data folder.
std::string database_unit_text(const std::filesystem::path& postgres_program, const std::filesystem::path& data_dir);

// Writes (or rewrites) the unit, reloads systemd and enables it; prints "Installed service "Kelvando
// Database"" on success.
Result<void, ErrorText> configure_database_service(admin::ServiceControl& services,
                                                   const std::filesystem::path& postgres_program,
                                                   const std::filesystem::path& data_dir);

}  // namespace kd::manager::database
