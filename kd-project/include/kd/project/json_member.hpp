// Optional text members of parsed JSON documents.
#pragma once

#include "kd/json_value.hpp"

#include <string>
#include <string_view>

namespace kd::project {

// A copy of the string member `key` of an object; the empty text when the value is not an object, the key is
// absent or its value is not a string. Never fails.
std::string json_str_member(const json::Value& value, std::string_view key);

}  // namespace kd::project
