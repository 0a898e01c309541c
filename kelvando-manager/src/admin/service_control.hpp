// The systemd operations on the Manager's and the Database's units, through systemctl run by absolute path.
#pragma once

#include "admin/service_error.hpp"
#include "kd/result.hpp"
#include "kd/win/command_runner.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace kd::manager::admin {

inline constexpr std::string_view systemctl_program = "/usr/bin/systemctl";
inline constexpr std::string_view system_unit_folder = "/etc/systemd/system";

// A unit's state as the service manager reports it (systemd's ActiveState).
enum class ServiceState { stopped, starting, running, stopping, unknown };

// The time source of the waits; tests replace it so that a 90 s wait takes no time.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
WaitClock& system_wait_clock();

// How often the waits ask for a unit's state.
inline constexpr std::chrono::milliseconds service_poll_interval{500};

class ServiceControl {
 public:
  ServiceControl(win::CommandRunner& runner, WaitClock& clock,
                 std::filesystem::path unit_folder = std::filesystem::path(std::string(system_unit_folder)));

  WaitClock& clock() { return clock_; }
  std::filesystem::path unit_path(std::string_view unit) const;
  // Whether the unit's file exists in the unit folder (a link counts: it is systemd's to follow).
  Result<bool, ServiceError> is_installed(std::string_view unit) const;

  Result<void, ServiceError> daemon_reload();
  Result<void, ServiceError> enable_now(std::string_view unit);
  Result<void, ServiceError> enable(std::string_view unit);
  Result<void, ServiceError> disable(std::string_view unit);
  // Ask for a start or stop and return at once; the waits follow the state.
  Result<void, ServiceError> start_no_block(std::string_view unit);
  Result<void, ServiceError> stop_no_block(std::string_view unit);
  Result<ServiceState, ServiceError> query_state(std::string_view unit);
  // systemd's SubState word ("auto-restart" while a failed unit waits to be started again).
  Result<std::string, ServiceError> query_sub_state(std::string_view unit);

 private:
  Result<win::CommandOutput, ServiceError> systemctl(std::vector<std::string> args);

  win::CommandRunner& runner_;
  WaitClock& clock_;
  std::filesystem::path unit_folder_;
};

}  // namespace kd::manager::admin
