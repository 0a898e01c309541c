// Compact JSON output with sorted or built key order and the protocol's string escaping.
#include "kd/control/json_line_writer.hpp"

#include "kd/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kd::control {

void append_json_string(std::string& out, std::string_view text) {
  if (!json::append_utf8_string(out, text)) (void)json::append_utf8_string(out, utf8_lossy(text));
}

void append_json_value(std::string& out, const json::Ordered& value, KeyOrder order) {
  using Type = json::Ordered::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>()); return;
    case Type::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>()); return;
    case Type::number_float: {
      double d = value.get<double>();
      // nlohmann's number form: the shortest text that reads back as the same double.
      out += std::isfinite(d) ? value.dump() : "null";
      return;
    }
    case Type::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, item, order);
      }
      out += ']';
      return;
    }
    case Type::object: {
      std::vector<const std::pair<const std::string, json::Ordered>*> members;
      members.reserve(value.size());
      for (const auto& m : value.get_ref<const json::Ordered::object_t&>()) members.push_back(&m);
      // std::string compares its bytes as unsigned char: ascending byte order, upper case before lower.
      if (order == KeyOrder::sorted)
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, m->first);
        out += ':';
        append_json_value(out, m->second, order);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace kd::control
