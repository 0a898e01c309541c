// Error texts of the typed JSON reader.
#include "kd/json_read.hpp"

#include <fmt/format.h>

namespace kd::json {

// Turns a reader's complaints about a parsed value into errors that carry a wording and a
// position. Values are worded by Value::describe(), and two of the functions cut pieces out of
// that text, so its form matters here. Fields::open checks for an object and, if asked, for
// unlisted keys before it returns a Fields, which points to the value and so must not outlive it.
JsonError invalid_type(const Value& v, std::string_view expected) {
  return JsonError(fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.position());
}

JsonError invalid_value(const Value& v, std::string_view expected) {
  return JsonError(fmt::format("invalid value: {}, expected {}", v.describe(), expected), v.position());
}

namespace {
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
}  // namespace

JsonError unknown_variant(const Value& v, const std::vector<std::string_view>& names) {
  // Cuts the seven characters of `string ` from the description, leaving "red" in its quotes. v
  // must hold a string: `null` is shorter than seven, and substr would throw.
  return JsonError(fmt::format("unknown variant {}, expected {}", v.describe().substr(7), one_of(names)), v.position());
}

Result<Fields, JsonError> Fields::open(const Value& v, std::string_view record, std::initializer_list<std::string_view> keys,
                                       UnknownKeys unknown) {
  if (!v.is_object()) return invalid_type(v, record);
  if (unknown == UnknownKeys::refuse) {
    for (const auto& m : v.as_object()) {
      bool known = false;
      for (auto k : keys) known = known || k == m.key;
      if (!known) {
        Value name(m.key);
        // Going through a Value gives the key the same escaping and shortening as any string. From
        // `string "abc"`, 12 characters, substr(8, 3) leaves abc.
        return JsonError(fmt::format("unknown field `{}`, expected {}", name.describe().substr(8, name.describe().size() - 9),
                                     one_of(std::vector<std::string_view>(keys))),
                         m.value.position());
      }
    }
  }
  return Fields(&v);
}

JsonError Fields::missing(std::string_view key) const {
  return JsonError(fmt::format("missing field `{}`", key), object_->position());
}

}  // namespace kd::json
