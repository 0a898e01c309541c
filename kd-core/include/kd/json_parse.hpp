// The strict JSON parser: duplicate keys refused (or the last one kept), nesting limited, errors with line and
// column.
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

// What becomes of what the grammar allows but a Value cannot hold as written: a number beyond the range of
// a double, and an escaped surrogate without its pair.
enum class Unrepresentable {
  refuse,       // an error, like any invalid text
  approximate,  // the number an infinity of its sign that keeps its text, the surrogate U+FFFD
};

// What becomes of a key that occurs twice in one object.
enum class RepeatedKeys {
  refuse,       // an error, like any invalid text
  last_counts,  // the later value replaces the earlier one, which keeps its place among the members
};

// For readers of the JSON library's own events that must take the same texts as parse(..., approximate): the
// text with each lone surrogate escape as \ufffd and each number beyond a double as "0.0" (or "-0.0") and
// spaces, byte for byte in the same places; empty when nothing needed it. The caller wipes it when the text
// may hold a secret.
std::string readable_for_json_library(std::string_view text);

// Parses one JSON text, every byte of it: only white space may follow the value, and a NUL byte anywhere is
// an error. The text must be UTF-8.
Result<Value, JsonError> parse(std::string_view text, Unrepresentable unrepresentable = Unrepresentable::refuse,
                               RepeatedKeys repeated = RepeatedKeys::refuse);

}  // namespace kd::json
