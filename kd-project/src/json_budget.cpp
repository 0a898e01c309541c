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
  for (char c : text) {
    if (c == ',' || c == '[' || c == '{') ++tokens;
  }
  return tokens;
}

std::optional<json::Value> parse_json_column(const CellValue& cell, std::size_t max_bytes, std::string_view path,
                                             Diagnostics& diagnostics, JsonBudget& budget) {
  const std::string* text = cell.as_text();
  if (text == nullptr) {
    diagnostics.error(std::string(path), "Expected JSON text");
    return std::nullopt;
  }
  if (*text == "{}") {
    budget.bytes += 2;
    budget.tokens += 1;
    return json::Value(json::Object{});
  }
  if (text->size() > max_bytes) {
    diagnostics.error(std::string(path), fmt::format("Value exceeds {} bytes", max_bytes));
    return std::nullopt;
  }
  budget.bytes += text->size();
  budget.tokens += json_token_count(*text);
  if (over_budget(budget)) {
    diagnostics.error(std::string(path), std::string(total_exceeded));
    return std::nullopt;
  }
  auto value = json::parse(*text);
  if (!value) {
    diagnostics.error(std::string(path), "Invalid JSON");
    return std::nullopt;
  }
  return std::move(*value);
}

std::optional<json::Value> parse_json_value_field(const CellValue& cell, std::string_view path,
                                                  Diagnostics& diagnostics, JsonBudget& budget) {
  const std::string* text = cell.as_text();
  if (text == nullptr) {
    diagnostics.warning(std::string(path), "Expected JSON text");
    return std::nullopt;
  }
  if (text->size() > json_value_field_max_bytes) {
    diagnostics.warning(std::string(path), "Value is too large");
    return std::nullopt;
  }
  budget.bytes += text->size();
  budget.tokens += json_token_count(*text);
  if (over_budget(budget)) {
    diagnostics.warning(std::string(path), std::string(total_exceeded));
    return std::nullopt;
  }
  auto value = json::parse(*text);
  if (!value) {
    diagnostics.warning(std::string(path), "Invalid JSON");
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace kd::project
