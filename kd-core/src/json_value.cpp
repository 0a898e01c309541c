// Looking up and describing parsed JSON values.
#include "kd/json_value.hpp"

#include <fmt/format.h>

namespace kd::json {

// Looks up members of an object and words values for error messages. find() compares keys one
// after another and returns a pointer into this value, or null both for an absent key and for a
// value that is no object.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", as_bool());
    case Kind::integer: return fmt::format("integer `{}`", as_int());
    case Kind::unsigned_integer: return fmt::format("integer `{}`", as_uint());
    case Kind::floating: return fmt::format("floating point `{}`", float_text());
    case Kind::string: {
      std::string s = as_string();
      // Counts bytes before escaping, so 65 quotes still come out as 128 characters and the dots.
      if (s.size() > 64) s = s.substr(0, 64) + "...";
      // Escape what could break a message line.
      std::string out;
      // Unsigned, because as a negative char a byte from 0x80 up would pass for a control
      // character.
      for (unsigned char c : s) {
        if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
      }
      // json_read.cpp cuts this prefix and the quotes off by fixed counts; change them together.
      return fmt::format("string \"{}\"", out);
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

}  // namespace kd::json
