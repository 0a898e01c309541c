// The JSON budget of a load and the two parsers of JSON columns (both through the strict reader).
#include "kd/project/json_column.hpp"

#include "kd/json_parse.hpp"

#include <fmt/format.h>

namespace kd::project {

namespace {

constexpr std::string_view total_exceeded = "Project data exceeds the total size limit";

bool over_budget(const JsonBudget& budget) {
  return budget.bytes > json_budget_max_bytes || budget.tokens > json_budget_max_tokens;
}

}  // namespace

std::uint64_t json_token_count(std::string_view text) {
  std::uint64_t tokens = 1;
  for (char c : text) tokens += static_cast<std::uint64_t>((c == ',') | (c == '[') | (c == '{'));  // no branch
  return tokens;
}

namespace {

// Both parsers: problems are errors or warnings, a value over the size limit is not charged, and a charge that
// crosses a total stays, so that every later value of the load fails the same way.
// `too_large` is the message of a value over the limit; empty for "Value exceeds <limit> bytes", which is only
// formatted when needed.
std::optional<json::Value> parse_charged(const CellValue& cell, std::size_t max_bytes, std::string_view too_large,
                                         std::string_view path, bool as_errors, Diagnostics& diagnostics,
                                         JsonBudget& budget) {
  auto problem = [&](std::string message) {
    if (as_errors) {
      diagnostics.error(std::string(path), std::move(message));
    } else {
      diagnostics.warning(std::string(path), std::move(message));
    }
    return std::nullopt;
  };
  const CellText* text = cell.as_text();
  if (text == nullptr) return problem("Expected JSON text");
  if (text->size() > max_bytes) {
    return problem(too_large.empty() ? fmt::format("Value exceeds {} bytes", max_bytes) : std::string(too_large));
  }
  budget.bytes += text->size();
  budget.tokens += json_token_count(*text);
  if (over_budget(budget)) return problem(std::string(total_exceeded));
  auto value = json::parse(*text);
  if (!value) return problem("Invalid JSON");
  return std::move(*value);
}

}  // namespace

std::optional<json::Value> parse_json_column(const CellValue& cell, std::size_t max_bytes, std::string_view path,
                                             Diagnostics& diagnostics, JsonBudget& budget) {
  // An empty object costs 2 bytes and 1 token and is taken whatever the totals.
  if (const CellText* text = cell.as_text(); text != nullptr && *text == "{}") {
    budget.bytes += 2;
    budget.tokens += 1;
    return json::Value(json::Object{});
  }
  return parse_charged(cell, max_bytes, {}, path, true, diagnostics, budget);
}

std::optional<json::Value> parse_json_value_field(const CellValue& cell, std::string_view path,
                                                  Diagnostics& diagnostics, JsonBudget& budget) {
  return parse_charged(cell, json_value_field_max_bytes, "Value is too large", path, false, diagnostics, budget);
}

}  // namespace kd::project
