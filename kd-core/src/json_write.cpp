// JSON text output.
#include "kd/json_write.hpp"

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
