// The system user that the Manager service runs as.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/win/command_runner.hpp"

#include <string_view>

namespace kd::manager::admin {

inline constexpr std::string_view useradd_program = "/usr/sbin/useradd";

// Creates the system user "kelvando" (no login shell, no home folder of its own, its own group "kelvando"
// unless a group of that name exists already, which it then joins): true when created, false when the user
// existed already (looked up first).
Result<bool, IoError> create_service_user(win::CommandRunner& runner);

// The same for any system user, with its home folder (not created).
Result<bool, IoError> create_system_user(win::CommandRunner& runner, std::string_view user,
                                         std::string_view home_dir);

}  // namespace kd::manager::admin
