// Optional text members of parsed JSON documents.
#include "kd/project/json_member.hpp"

namespace kd::project {

std::string json_str_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (member == nullptr || !member->is_string()) return {};
  return member->as_string();
}

}  // namespace kd::project
