// Small rules of these readers: character counts, plain ASCII words, typed members of JSON objects, and JSON
// objects charged to the budget as one token.
#pragma once

#include "kd/json_parse.hpp"
#include "kd/json_value.hpp"
#include "kd/project/json_column.hpp"
#include "kd/unicode.hpp"
#include "readers/cell_rules.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kd::project {

// True when the valid UTF-8 text has at most `max` characters (Unicode scalar values).
inline bool fits_characters(std::string_view text, std::size_t max) {
  return unicode::first_characters(text, max).size() == text.size();
}

// 1 to `max` bytes, each an ASCII letter, digit or "_" (any of them first).
inline bool is_ascii_word(const std::string_view* text, std::size_t max) {
  if (text == nullptr || text->empty() || text->size() > max) return false;
  for (char c : *text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

// The string member `key` of an object, or null when it is absent or not a string.
inline const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The boolean member `key` of an object, or nothing when it is absent or not a boolean.
inline std::optional<bool> bool_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->kind() != json::Kind::boolean) return std::nullopt;
  return v->as_bool();
}

// A text cell of at most `max_bytes` holding a JSON object, or nothing. The text is charged to the budget with
// its bytes and a single token, without comparing the totals: the next JSON value of the load does that.
inline std::optional<json::Value> object_charged_as_one_token(const CellValue& cell, std::size_t max_bytes,
                                                              JsonBudget& budget) {
  const CellText* text = cell.as_text();
  if (text == nullptr || text->size() > max_bytes) return std::nullopt;
  budget.bytes += text->size();
  budget.tokens += 1;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace kd::project
