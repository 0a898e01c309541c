// The texts of service-manager errors.
#include "admin/service_error.hpp"

#include <unistd.h>

#include <utility>

namespace kd::manager::admin {

// Builds service errors through named factories and turns each kind into the text shown to the
// user. The I/O cause is stored only for the io kind, so only that kind's text is taken from it.
ServiceError ServiceError::access_denied() {
  ServiceError e;
  e.kind_ = Kind::access_denied;
  return e;
}

ServiceError ServiceError::tool_failed() {
  ServiceError e;
  e.kind_ = Kind::tool_failed;
  return e;
}

ServiceError ServiceError::io(IoError error) {
  // A permission failure gives up its own I/O text here, so the user reads the advice to run as
  // administrator instead.
  if (error.is_permission_denied()) return access_denied();
  ServiceError e;
  e.kind_ = Kind::io;
  e.io_ = std::move(error);
  return e;
}

std::string service_error_text(const ServiceError& error) {
  switch (error.kind()) {
    case ServiceError::Kind::access_denied:
      return std::string(access_denied_text);
    case ServiceError::Kind::tool_failed:
      return std::string(service_manager_failure_text);
    case ServiceError::Kind::io:
      return error.io_error().text();
  }
  // Reached only by a kind outside the enumerators, so every path returns a text.
  return std::string(service_manager_failure_text);
}

bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace kd::manager::admin
