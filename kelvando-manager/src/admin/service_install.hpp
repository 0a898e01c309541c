// The install and uninstall commands of the Manager service.
#pragma once

#include "admin/service_control.hpp"
#include "base/options.hpp"

namespace kd::manager::admin {

inline constexpr std::string_view operators_group_comment =
    "Members can start, stop and manage Kelvando Runtime projects";

// Installs and starts kelvando-runtime.service with its user, group, folders and event source: exit code 0 or 1.
int install_service(const ManagerOptions& options);
int install_service(const ManagerOptions& options, win::CommandRunner& runner, ServiceControl& services);

// Stops and removes kelvando-runtime.service: exit code 0 or 1.
int uninstall_service();
int uninstall_service(ServiceControl& services);

}  // namespace kd::manager::admin
