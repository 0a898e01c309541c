// The failure of every control operation: one of the protocol's fixed codes and a message for the user.
#pragma once

#include <string>
#include <string_view>

namespace kd::control {

// The codes a control reply can carry; `code_text` gives the word on the wire.
enum class ErrorCode {
  bad_request,
  unsupported_version,
  conflict,
  busy,
  not_found,
  invalid,
  internal,
  access_denied,
  failed,
};

std::string_view code_text(ErrorCode code);

class ControlError {
 public:
  ControlError() = default;
  static ControlError of(ErrorCode code, std::string message) {
    ControlError e;
    e.code_ = code;
    e.message_ = std::move(message);
    return e;
  }

  ErrorCode code() const { return code_; }
  std::string_view code_text() const { return control::code_text(code_); }
  // The message is the error's user-facing text.
  const std::string& message() const { return message_; }
  const std::string& text() const { return message_; }

  friend bool operator==(const ControlError&, const ControlError&) = default;

 private:
  ErrorCode code_ = ErrorCode::internal;
  std::string message_;
};

}  // namespace kd::control
