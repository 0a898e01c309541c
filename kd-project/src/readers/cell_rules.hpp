// Rules the table readers share for single cells: ids, identifiers, flags, bounded integers and texts, and the
// JSON record columns that must hold an object.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/query.hpp"
#include "readers/reader_context.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd::project {

// The limit of the `data` column and of most other JSON columns of a row.
inline constexpr std::size_t record_json_max_bytes = 65'536;
inline constexpr std::string_view not_an_object_message = "Record data must be a JSON object";

inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The units of trend cycles and trigger intervals, with their lengths in milliseconds.
inline constexpr std::array<std::pair<std::string_view, std::uint64_t>, 4> duration_units{
    {{"ms", 1}, {"s", 1000}, {"min", 60'000}, {"h", 3'600'000}}};

// A text cell holding the prefix, "_" and a ULID.
bool is_prefixed_ulid_cell(const CellValue& cell, std::string_view prefix);

// 1 to 64 bytes, the first an ASCII letter or "_", the others ASCII letters, digits or "_".
bool is_identifier(std::string_view text);
bool is_identifier_cell(const CellValue& cell);

// The integer 0 or 1.
std::optional<bool> flag_cell(const CellValue& cell);
// An integer cell from `min` to `max`.
std::optional<std::int64_t> integer_cell_in(const CellValue& cell, std::int64_t min, std::int64_t max);
// An integer in the signed 32-bit range.
std::optional<std::int32_t> sort_order_cell(const CellValue& cell);
// An integer (as a float) or a finite real.
std::optional<double> number_cell(const CellValue& cell);

// The value that a text cell names exactly, from a table of (text, value).
template <typename E, std::size_t N>
std::optional<E> named_cell(const CellValue& cell, const std::array<std::pair<std::string_view, E>, N>& names) {
  const CellText* text = cell.as_text();
  if (text == nullptr) return std::nullopt;
  for (const auto& [name, value] : names) {
    if (name == *text) return value;
  }
  return std::nullopt;
}

// At most `max_units` UTF-16 code units, nothing below U+0020 and no U+007F (so one line, no tabs).
bool is_line_text(std::string_view text, std::size_t max_units);
// At most `max_units` UTF-16 code units; controls other than tab, line feed and carriage return refused.
bool is_multiline_text(std::string_view text, std::size_t max_units);
// The same with the length counted in characters (Unicode scalar values).
bool is_multiline_text_characters(std::string_view text, std::size_t max_characters);

// Without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);
// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);

// A JSON column that must hold an object: parse_json_column, then "Record data must be a JSON object" at `path`
// for any other value. All problems are errors; the object when there is one.
std::optional<json::Value> parse_object_column(ReaderContext& ctx, const CellValue& cell, std::size_t max_bytes,
                                               std::string_view path);

// The path of a row (row_path), made the first time a problem needs it: most rows have none.
class RowPath {
 public:
  RowPath(std::string_view section, const CellValue& key) : section_(section), key_(key) {}
  const std::string& get() const {
    if (!path_) path_ = row_path(section_, key_);
    return *path_;
  }

 private:
  std::string_view section_;
  const CellValue& key_;
  mutable std::optional<std::string> path_;
};

// parse_json_column and parse_object_column at the field `field` of a row, with the field's path made only for
// a problem (the problems are the same).
std::optional<json::Value> parse_json_column_at(ReaderContext& ctx, const CellValue& cell, std::size_t max_bytes,
                                                const RowPath& row, std::string_view field);
std::optional<json::Value> parse_object_column_at(ReaderContext& ctx, const CellValue& cell, std::size_t max_bytes,
                                                  const RowPath& row, std::string_view field);

// A JSON number that is an integer (signed or unsigned form), as a signed value when it fits.
std::optional<std::int64_t> json_integer(const json::Value& value);
// A finite JSON number, integers converted to a float.
std::optional<double> json_finite_number(const json::Value& value);

}  // namespace kd::project
