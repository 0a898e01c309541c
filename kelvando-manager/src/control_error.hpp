// ControlError in the Manager: the control protocol's own error type, with short factories for its codes.
#pragma once

#include "kd/control/control_error.hpp"

#include <string>

namespace kd::manager {

using kd::control::ControlError;
using kd::control::ErrorCode;

inline ControlError control_error(ErrorCode code, std::string message) {
  return ControlError::of(code, std::move(message));
}

}  // namespace kd::manager
