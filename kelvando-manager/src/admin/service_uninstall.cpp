// uninstall: stop kelvando-runtime.service, disable and remove it, remove the event source.
#include "admin/command_output.hpp"
#include "admin/service_install.hpp"
#include "admin/unit_file.hpp"
#include "kd/win/accounts.hpp"
#include "kd/win/event_log.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace kd::manager::admin {

namespace {

// The Manager's own shut-down limit (35 s) and a margin for the rest of its stop.
constexpr std::chrono::seconds stop_wait{35 + 10};

int fail(std::string_view message) {
  print_command_error(message);
  return 1;
}

// Asks the running service to stop and waits for it; a service that does not stop in time is removed anyway.
void stop_and_wait(ServiceControl& services) {
  // A failed query, an unknown state or an already stopped service skips both the stop request and
  // the wait, and the removal goes ahead.
  auto state = services.query_state(runtime_unit_name);
  if (!state || *state == ServiceState::unknown || *state == ServiceState::stopped) return;
  print_line("Stopping the service (running projects stop first)...");
  (void)services.stop_no_block(runtime_unit_name);
  // The stop request does not block, so the wait is done here by polling. The 45 s count from
  // after the request.
  auto deadline = services.clock().now() + stop_wait;
  for (;;) {
    // Checked before each query, so the loop ends even if the state can never be read; a failed
    // query counts as "not stopped yet".
    if (services.clock().now() >= deadline) return;
    auto now_state = services.query_state(runtime_unit_name);
    if (now_state && *now_state == ServiceState::stopped) return;
    services.clock().sleep_for(service_poll_interval);
  }
}

Result<void, ServiceError> remove_unit(ServiceControl& services) {
  // Disabled while the unit file still exists, then the file is deleted, and only then does
  // systemd reload, so that it reads a directory without the unit.
  KD_CHECK(services.disable(runtime_unit_name));
  if (::unlink(services.unit_path(runtime_unit_name).c_str()) != 0) {
    // A unit file that is already gone counts as removed, and the reload still runs.
    IoError error = IoError::last();
    if (!error.is_not_found()) return ServiceError::io(std::move(error));
  }
  KD_CHECK(services.daemon_reload());
  return {};
}

}  // namespace

int uninstall_service() {
  ServiceControl services(win::system_command_runner(), system_wait_clock());
  return uninstall_service(services);
}

int uninstall_service(ServiceControl& services) {
  auto installed = services.is_installed(runtime_unit_name);
  if (!installed) return fail(fmt::format("Cannot open the service: {}", service_error_text(installed.error())));
  if (!*installed) return fail("The service is not installed");
  // Checked before the first change, so a caller without the rights leaves the service running and
  // its unit in place.
  if (!running_as_administrator()) {
    return fail(fmt::format("Cannot open the service: {}", service_error_text(ServiceError::access_denied())));
  }

  stop_and_wait(services);

  auto removed = remove_unit(services);
  if (!removed) return fail(fmt::format("Cannot remove the service: {}", service_error_text(removed.error())));

  auto source = win::unregister_event_source(win::event_source_name);
  if (!source) {
    // Only a warning: the service is already removed by now, so the command still returns 0.
    print_warning(
        fmt::format("cannot remove the \"{}\" event log source ({})", win::event_source_name, source.error().text()));
  }
  print_line(fmt::format("Removed service \"{}\" (project registry, logs and the \"{}\" group are kept)",
                         service_display_name, win::operators_group_name));
  return 0;
}

}  // namespace kd::manager::admin
