// The strict JSON parser: duplicate keys refused, nesting limited, errors with line and column.
#pragma once

#include "kd/json_value.hpp"
#include "kd/result.hpp"

#include <string>
#include <string_view>

namespace kd::json {

// The error of parsing or reading JSON; text() ends with " at line L column C" where a place is known.
class JsonError {
 public:
  JsonError() = default;
  JsonError(std::string_view message, Position at);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

inline constexpr unsigned max_nesting_depth = 128;

// Parses one JSON text. Only white space may follow the value. The text must be UTF-8.
Result<Value, JsonError> parse(std::string_view text);

}  // namespace kd::json
