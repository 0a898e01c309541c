// Writing a request's audit fields as one compact object.
#include "publish/base/audit_fields.hpp"

#include "kd/json_write.hpp"

#include <algorithm>

namespace kd::manager {

// Collects a request's audit values as ready JSON texts and joins them into one line at the end.
// The setters encode a value and pass it to one store that keeps keys unique. Writing the line
// sorts pointers to the fields, so the stored order stays as it was.
void AuditFields::set(std::string_view key, std::string_view text) {
  std::string json;
  kd::json::append_string_replacing_invalid(json, text);
  set_json(key, std::move(json));
}

void AuditFields::set(std::string_view key, const nlohmann::json& value) {
  set_json(key, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AuditFields::set_json(std::string_view key, std::string json) {
  for (Field& field : fields_) {
    if (field.key == key) {
      field.json = std::move(json);
      return;
    }
  }
  if (fields_.empty()) fields_.reserve(12);
  fields_.push_back({std::string(key), std::move(json)});
}

bool AuditFields::contains(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == key; });
}

std::string AuditFields::line_with_time(std::string_view time) const {
  Field time_field{"time", {}};
  kd::json::append_string_replacing_invalid(time_field.json, time);
  std::vector<const Field*> order{&time_field};
  order.reserve(fields_.size() + 1);
  // An earlier `time` is left out, or the object would hold that key twice.
  for (const Field& field : fields_)
    if (field.key != time_field.key) order.push_back(&field);
  // Keys are unique by now, so the unstable sort has one possible result: `status`, `client`,
  // `time` become client, status, time.
  std::sort(order.begin(), order.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  std::string line;
  line.reserve(256);
  line.push_back('{');
  for (const Field* field : order) {
    // Size 1 means only the brace is there, so the first field gets no comma.
    if (line.size() > 1) line.push_back(',');
    kd::json::append_string_replacing_invalid(line, field->key);
    line.push_back(':');
    line += field->json;
  }
  line += "}\n";
  return line;
}

}  // namespace kd::manager
