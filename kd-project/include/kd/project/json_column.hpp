// JSON inside the project database: the load-wide budget and the two column parsers.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/diagnostics.hpp"
#include "kd/project/query.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kd::project {

// Running totals of the JSON texts of one load.
struct JsonBudget {
  std::uint64_t bytes = 0;
  std::uint64_t tokens = 0;
};

inline constexpr std::uint64_t json_budget_max_bytes = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t json_budget_max_tokens = 1'999'999;
// The limit of one JSON value field.
inline constexpr std::size_t json_value_field_max_bytes = 65'536;

// 1 plus the number of ',', '[' and '{' bytes of the raw text (inside strings too).
std::uint64_t json_token_count(std::string_view text);

// Parses a JSON column of at most `max_bytes`; its problems are errors.
std::optional<json::Value> parse_json_column(const CellValue& cell, std::size_t max_bytes, std::string_view path,
                                             Diagnostics& diagnostics, JsonBudget& budget);

// Parses a JSON value field (at most 64 KiB); its problems are warnings.
std::optional<json::Value> parse_json_value_field(const CellValue& cell, std::string_view path,
                                                  Diagnostics& diagnostics, JsonBudget& budget);

}  // namespace kd::project
