// Writing JSON texts with nlohmann::ordered_json, keys in the order they were set.
#pragma once

#include "kd/json_value.hpp"
#include "kd/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kd::json {

using Ordered = nlohmann::ordered_json;

// Pretty text with two blanks of indent and no final line feed. A string that is not valid UTF-8 is an
// error (the writer's own text), never a text that a reader would refuse.
Result<std::string, ErrorText> to_pretty_text(const Ordered& value);
// The same in one line, as the control protocol and other line formats want it.
Result<std::string, ErrorText> to_compact_text(const Ordered& value);

// Appends `text` as a JSON string (quotes included) as the writer writes it in one line; false, with `out` as
// it was, when the text is not valid UTF-8.
bool append_utf8_string(std::string& out, std::string_view text);
// Appends `text` as a JSON string (quotes included), byte for byte as the writer writes it in one line with
// every invalid UTF-8 sequence written as U+FFFD: what a line format that never fails on odd bytes wants.
void append_string_replacing_invalid(std::string& out, std::string_view text);

// A value read by the strict reader, for writing: members keep their document order, numbers their kind
// (a fraction keeps the value its text stands for).
Ordered to_ordered(const Value& value);

}  // namespace kd::json
