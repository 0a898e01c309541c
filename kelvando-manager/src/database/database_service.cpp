// The stop and start of kelvando-database.service and the waits that follow them.
#include "database/database_service.hpp"

#include <fmt/format.h>

namespace kd::manager::admin {

namespace {

constexpr std::chrono::seconds stop_wait{60};
constexpr std::chrono::seconds start_wait{90};
// A stopped state this soon after the start was asked for is taken as "not started yet".
constexpr std::chrono::seconds start_grace{5};

ErrorText fail(std::string text) { return ErrorText::of(std::move(text)); }

// The unit's state for the wait loops: a failed query counts as no answer.
ServiceState state_or_unknown(ServiceControl& services) {
  auto state = services.query_state(database_unit_name);
  return state ? *state : ServiceState::unknown;
}

// A unit that failed and waits for its restart reads "activating" but has stopped.
constexpr std::string_view waiting_for_restart = "auto-restart";

ServiceState start_state(ServiceControl& services) {
  ServiceState state = state_or_unknown(services);
  if (state == ServiceState::starting) {
    auto sub = services.query_sub_state(database_unit_name);
    if (sub && *sub == waiting_for_restart) return ServiceState::stopped;
  }
  return state;
}

// Installed and ours to control: an error text when not (the name and the service-manager text).
Result<bool, ErrorText> open_database_unit(ServiceControl& services) {
  auto installed = services.is_installed(database_unit_name);
  if (!installed) {
    return fail(
        fmt::format("Cannot open the {} service: {}", database_service_name, service_error_text(installed.error())));
  }
  if (*installed && !running_as_administrator()) {
    return fail(fmt::format("Cannot open the {} service: {}", database_service_name,
                            service_error_text(ServiceError::access_denied())));
  }
  return *installed;
}

}  // namespace

Result<void, ErrorText> stop_database_service(ServiceControl& services) {
  KD_TRY(bool installed, open_database_unit(services));
  if (!installed) return {};
  auto state = services.query_state(database_unit_name);
  if (state && *state == ServiceState::stopped) return {};
  (void)services.stop_no_block(database_unit_name);  // the wait tells the outcome
  auto deadline = services.clock().now() + stop_wait;
  for (;;) {
    if (state_or_unknown(services) == ServiceState::stopped) return {};
    if (services.clock().now() >= deadline) {
      return fail(fmt::format("The {} service did not stop in time", database_service_name));
    }
    services.clock().sleep_for(service_poll_interval);
  }
}

Result<void, ErrorText> start_database_service(ServiceControl& services) {
  KD_TRY(bool installed, open_database_unit(services));
  if (!installed) {
    return fail(fmt::format("Cannot open the {} service: the service is not installed", database_service_name));
  }
  auto state = services.query_state(database_unit_name);
  if (!state || *state != ServiceState::running) {
    (void)services.start_no_block(database_unit_name);  // the wait tells the outcome
  }
  auto started = services.clock().now();
  auto deadline = started + start_wait;
  for (;;) {
    ServiceState now_state = start_state(services);
    if (now_state == ServiceState::running) return {};
    if (now_state == ServiceState::stopped && services.clock().now() - started > start_grace) {
      return fail(fmt::format("The {} service stopped while starting (see its log)", database_service_name));
    }
    if (services.clock().now() >= deadline) {
      return fail(fmt::format("The {} service did not start in time", database_service_name));
    }
    services.clock().sleep_for(service_poll_interval);
  }
}

Result<void, ErrorText> stop_database_service() {
  ServiceControl services(win::system_command_runner(), system_wait_clock());
  return stop_database_service(services);
}

Result<void, ErrorText> start_database_service() {
  ServiceControl services(win::system_command_runner(), system_wait_clock());
  return start_database_service(services);
}

}  // namespace kd::manager::admin
