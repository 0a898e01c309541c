// The service command: the Manager as the systemd service (Type=notify), and its stop handling.
#pragma once

#include "base/options.hpp"

#include <string_view>

namespace kd::manager {

inline constexpr std::string_view not_started_as_service_message =
    "error: \"service\" is started by systemd. Use \"kelvando-manager install\" to install the service, or "
    "\"console\" to run it here.\n";
// The wait hint systemd gets with the stop request: the 35 s shut-down deadline.
inline constexpr unsigned long long stop_wait_hint_usec = 35'000'000;

// 0 after a clean shut-down, 1 when the run body failed (so that Restart=on-failure acts), 2 when the
// process was not started by the service manager (no NOTIFY_SOCKET).
int service_command(const ManagerOptions& options);

}  // namespace kd::manager
