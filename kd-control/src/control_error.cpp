// The wire words of the control error codes.
#include "kd/control/control_error.hpp"

namespace kd::control {

// Maps each error code to the fixed word that a reply's error carries, through a switch without a
// default.
std::string_view code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::bad_request: return "bad_request";
    case ErrorCode::unsupported_version: return "unsupported_version";
    case ErrorCode::conflict: return "conflict";
    case ErrorCode::busy: return "busy";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::invalid: return "invalid";
    case ErrorCode::internal: return "internal";
    case ErrorCode::access_denied: return "access_denied";
    case ErrorCode::failed: return "failed";
  }
  // Reached only by a value that no case names; the client then sees an internal error.
  return "internal";
}

}  // namespace kd::control
