// The error of a service-manager operation and its text.
#pragma once

#include "kd/io_error.hpp"

#include <string>

namespace kd::manager::admin {

class ServiceError {
 public:
  enum class Kind {
    access_denied,  // not run as root
    tool_failed,    // systemctl ran and failed
    io,             // a unit file could not be read, written or removed, or systemctl could not be started
  };

  ServiceError() = default;
  static ServiceError access_denied();
  static ServiceError tool_failed();
  static ServiceError io(IoError error);

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }

 private:
  Kind kind_ = Kind::tool_failed;
  IoError io_;
};

inline constexpr std::string_view access_denied_text = "access denied (run this command as administrator)";
inline constexpr std::string_view service_manager_failure_text = "IO error in systemctl call";

// "access denied (run this command as administrator)" for access denied; "IO error in systemctl call" for a
// failed systemctl (its exit code is not shown); otherwise the I/O error's own text.
std::string service_error_text(const ServiceError& error);

// Whether the process runs as root, the administrator here.
bool running_as_administrator();

}  // namespace kd::manager::admin
