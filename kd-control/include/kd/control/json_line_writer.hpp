// The one JSON writer of the control protocol: compact text with the protocol's own string escaping.
#pragma once

#include "kd/json_write.hpp"

#include <string>
#include <string_view>

namespace kd::control {

// How the members of objects are written: in ascending byte order of their keys (values sent as `data`), or
// in the order they were built (records written field by field, such as events).
enum class KeyOrder { sorted, as_built };

// Appends the text as a JSON string: only the double quote, the backslash and bytes below 32 are escaped
// (\b \t \n \f \r, else \u00xx); all other characters stay as they are. Bytes that are not UTF-8 are
// replaced by U+FFFD, so that a line is always valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Appends the value as compact JSON. Numbers that JSON cannot hold (NaN, infinities) are written as null.
void append_json_value(std::string& out, const json::Ordered& value, KeyOrder order);

}  // namespace kd::control
