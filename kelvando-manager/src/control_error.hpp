// ControlError: the code and message that a failed operation gives a control client.
#pragma once

#include <string>
#include <string_view>

namespace kd::manager {

class ControlError {
 public:
  enum class Code { bad_request, unsupported_version, conflict, busy, not_found, invalid, internal, access_denied, failed };

  ControlError() = default;
  static ControlError of(Code code, std::string message) {
    ControlError e;
    e.code_ = code;
    e.message_ = std::move(message);
    return e;
  }
  static ControlError internal(std::string message) { return of(Code::internal, std::move(message)); }
  static ControlError not_found(std::string message) { return of(Code::not_found, std::move(message)); }
  static ControlError invalid(std::string message) { return of(Code::invalid, std::move(message)); }
  static ControlError busy(std::string message) { return of(Code::busy, std::move(message)); }

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The code as the control protocol writes it ("not_found", ...).
  std::string_view code_word() const;

 private:
  Code code_ = Code::internal;
  std::string message_;
};

inline std::string_view ControlError::code_word() const {
  switch (code_) {
    case Code::bad_request: return "bad_request";
    case Code::unsupported_version: return "unsupported_version";
    case Code::conflict: return "conflict";
    case Code::busy: return "busy";
    case Code::not_found: return "not_found";
    case Code::invalid: return "invalid";
    case Code::internal: return "internal";
    case Code::access_denied: return "access_denied";
    case Code::failed: return "failed";
  }
  return "internal";
}

}  // namespace kd::manager
