// The pieces of compact JSON text that records written field by field are made of (a project status, the
// publish status): numbers, booleans, strings, nulls and fixed member names.
#pragma once

#include "kd/control/json_line_writer.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace kd::control::json_text {

template <class N>
void number(std::string& out, N value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

inline void text(std::string& out, std::string_view value) { append_json_string(out, value); }
inline void boolean(std::string& out, bool value) { out += value ? "true" : "false"; }

template <class T, class Write>
void optional(std::string& out, const std::optional<T>& value, Write write) {
  if (value) write(out, *value);
  else out += "null";
}

inline void optional_text(std::string& out, const std::optional<std::string>& value) {
  optional(out, value, [](std::string& o, const std::string& v) { text(o, v); });
}

template <class N>
void optional_number(std::string& out, const std::optional<N>& value) {
  optional(out, value, [](std::string& o, N v) { number(o, v); });
}

// A member's name and colon, after a comma unless it is the object's first; names need no escaping (they are
// fixed ASCII names).
inline void key(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

}  // namespace kd::control::json_text
