// The fields of one request's audit line, kept as their JSON texts while the request is handled and
// written as one object with its keys in ascending byte order: the line the generic writer would write for
// the same object, without building one.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

class AuditFields {
 public:
  // A key set again keeps its place and takes the new value.
  void set(std::string_view key, std::string_view text);
  void set(std::string_view key, const char* text) { set(key, std::string_view(text)); }
  void set(std::string_view key, const std::string& text) { set(key, std::string_view(text)); }
  void set(std::string_view key, bool value) { set_json(key, value ? "true" : "false"); }
  template <std::integral Number>
    requires(!std::same_as<Number, bool>)
  void set(std::string_view key, Number value) {
    set_json(key, std::to_string(value));
  }
  void set(std::string_view key, std::nullptr_t) { set_json(key, "null"); }
  // Any other value, as the generic writer writes it (invalid UTF-8 as U+FFFD).
  void set(std::string_view key, const nlohmann::json& value);

  bool contains(std::string_view key) const;

  // The compact object with `time` set to the given text (replacing any set before), and a line feed.
  std::string line_with_time(std::string_view time) const;

 private:
  struct Field {
    std::string key;
    std::string json;  // the value's text
  };
  void set_json(std::string_view key, std::string json);
  std::vector<Field> fields_;
};

}  // namespace kd::manager
