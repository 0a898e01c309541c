// The control protocol's error type as the Manager uses it, with a short factory for its codes.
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
