// ApiError: the failure of a publish API request, and the table that gives each code its HTTP status and
// default text.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

class ApiError {
 public:
  ApiError() = default;
  // `code` is one of the fixed code words; without a message the code's default text is sent.
  static ApiError of(std::string_view code) { return ApiError(code, std::nullopt); }
  static ApiError of(std::string_view code, std::string message) { return ApiError(code, std::move(message)); }

  // Adds one member beside `error` and `message` in the reply body; a key given again replaces its value.
  ApiError& with(const std::string& key, nlohmann::json value) {
    extras_[key] = std::move(value);
    return *this;
  }

  std::string_view code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const nlohmann::json& extras() const { return extras_; }

 private:
  ApiError(std::string_view code, std::optional<std::string> message) : code_(code), message_(std::move(message)) {}

  std::string_view code_ = "internal";
  std::optional<std::string> message_;
  nlohmann::json extras_ = nlohmann::json::object();
};

struct ApiErrorStatus {
  unsigned status;
  std::string_view text;
};

// The status and default text of a code, compared exactly; an unknown code (internal among them) is 500.
ApiErrorStatus api_error_status(std::string_view code);

// The reply body: `error`, `message` (the default text when the error has none) and the extra members, keys
// in ascending byte order.
nlohmann::json api_error_body(const ApiError& error);

}  // namespace kd::manager
