// JSON text output.
#include "kd/json_write.hpp"

#include "kd/text.hpp"

namespace kd::json {

namespace {
Result<std::string, ErrorText> dump(const Ordered& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return ErrorText::of(what);
  }
}
}  // namespace

Result<std::string, ErrorText> to_pretty_text(const Ordered& value) { return dump(value, 2); }
Result<std::string, ErrorText> to_compact_text(const Ordered& value) { return dump(value, -1); }

void append_string_replacing_invalid(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    // The replacement follows the library's own rules for where a bad sequence ends.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text, plain, text.size() - plain);
  out.push_back('"');
}

Ordered to_ordered(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return value.as_bool();
    case Kind::integer: return value.as_int();
    case Kind::unsigned_integer: return value.as_uint();
    case Kind::floating: return value.as_double();
    case Kind::string: return value.as_string();
    case Kind::array: {
      Ordered out = Ordered::array();
      for (const Value& item : value.as_array()) out.push_back(to_ordered(item));
      return out;
    }
    case Kind::object: {
      Ordered out = Ordered::object();
      for (const Member& member : value.as_object()) out[member.key] = to_ordered(member.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace kd::json
