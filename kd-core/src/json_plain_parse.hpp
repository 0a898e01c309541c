// The two paths of the strict JSON parser: the plain one for ordinary documents and the full one.
#pragma once

#include "kd/json_parse.hpp"

#include <optional>
#include <string_view>

namespace kd::json::detail {

// Parses a document that needs none of the full parser's care: ASCII or well-formed UTF-8 strings without
// \u escapes, integers within 64 bits, no duplicate key, nesting within the limit. Anything else (an error
// included) gives nothing, and the full parser decides; where both answer, the values and their positions
// are the same.
std::optional<Value> parse_plain(std::string_view text);

// The full parser on nlohmann::json's SAX interface: every document, every error with its place.
Result<Value, JsonError> parse_full(std::string_view text);

}  // namespace kd::json::detail
