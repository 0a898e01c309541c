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

}  // namespace kd::json
