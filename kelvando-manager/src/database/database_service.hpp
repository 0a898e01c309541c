// Stopping and starting the Kelvando Database's unit, with their waits (used by the Database commands).
#pragma once

#include "admin/service_control.hpp"
#include "kd/result.hpp"

#include <string_view>

namespace kd::manager::admin {

inline constexpr std::string_view database_unit_name = "kelvando-database.service";
// The name the messages give the Database service.
inline constexpr std::string_view database_service_name = "kelvando-database";

// Stops the unit and waits up to 60 s for it. A unit that is not installed has nothing to stop.
Result<void, ErrorText> stop_database_service(ServiceControl& services);
// Starts the unit and waits up to 90 s for it to run.
Result<void, ErrorText> start_database_service(ServiceControl& services);

// The same on the real systemctl and clock.
Result<void, ErrorText> stop_database_service();
Result<void, ErrorText> start_database_service();

}  // namespace kd::manager::admin
