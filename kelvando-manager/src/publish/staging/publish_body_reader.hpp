// The reader of a publish body: JSON read whole for syntax, keeping only the parts the publish contract
// looks at, so that a large body never becomes a large tree.
#pragma once

#include "kd/json_value.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace kd::manager {

inline constexpr std::size_t publish_body_max_depth = 127;
inline constexpr std::size_t manifest_elements_kept = 50001;

// The value of a publish body, pruned: at the top `baseSeq`, `force`, `note` and `manifest` are kept, and of
// all other members the first alone, as null; of `manifest` the first 50,001 elements, each keeping `path`,
// `size` and `sha256` (and its first other member as null); any other array or object is kept empty. A
// repeated member keeps its last value. None for a syntax error, more than 127 levels of nesting, a NUL
// byte or a text that is not UTF-8.
std::optional<json::Value> parse_publish_body(std::string_view text);

}  // namespace kd::manager
