// Cell rules shared by the table readers.
#include "readers/cell_rules.hpp"

#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"

#include <cmath>
#include <limits>

namespace kd::project {

namespace {

constexpr std::size_t max_identifier_bytes = 64;


// Walks the text; false for invalid UTF-8, a refused code point or more than `max` counted units.
template <typename Refused, typename Units>
bool text_within(std::string_view text, std::size_t max, Refused refused, Units units_of) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    // ASCII is its own code point; only other bytes need the decoder.
    const auto byte = static_cast<unsigned char>(text[at]);
    // Both branches move at forward: the ASCII one through at++, the other inside the decoder,
    // which takes at by reference.
    const std::int32_t cp = byte < 0x80 ? static_cast<std::int32_t>(text[at++]) : unicode::next_code_point(text, at);
    if (cp < 0 || refused(cp)) return false;
    // The total is tested after adding, so a character of two units does not fit in a single
    // remaining one. With a limit of 3, two characters above U+FFFF count 4 and fail.
    units += units_of(cp);
    if (units > max) return false;
  }
  return true;
}

// Code points from U+10000 up take a surrogate pair in UTF-16, hence two units.
std::size_t utf16_units(std::int32_t cp) { return cp >= 0x10000 ? 2 : 1; }
std::size_t one_character(std::int32_t) { return 1; }
bool is_line_control(std::int32_t cp) { return cp < 0x20 || cp == 0x7F; }
// Lets tab, line feed and carriage return through, which is_line_control refuses; that is the
// whole difference between line and multiline text.
bool is_text_control(std::int32_t cp) { return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F; }

}  // namespace

bool is_prefixed_ulid_cell(const CellValue& cell, std::string_view prefix) {
  const CellText* text = cell.as_text();
  return text != nullptr && is_prefixed_ulid(prefix, *text);
}

bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > max_identifier_bytes) return false;
  // The loop below would accept a leading digit, so the first character needs its own test; "_1"
  // passes and "1_" does not. The empty check above makes text[0] valid.
  if (!is_ascii_letter(text[0]) && text[0] != '_') return false;
  for (char c : text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

bool is_identifier_cell(const CellValue& cell) {
  const CellText* text = cell.as_text();
  return text != nullptr && is_identifier(*text);
}

std::optional<bool> flag_cell(const CellValue& cell) {
  const auto v = cell.as_integer();
  // An empty optional compares unequal to 0 and to 1, so a cell without an integer falls through
  // to nullopt. Callers must test presence first, since a present false is a valid flag.
  if (v == 0) return false;
  if (v == 1) return true;
  return std::nullopt;
}

std::optional<std::int64_t> integer_cell_in(const CellValue& cell, std::int64_t min, std::int64_t max) {
  const auto v = cell.as_integer();
  if (!v || *v < min || *v > max) return std::nullopt;
  return v;
}

std::optional<std::int32_t> sort_order_cell(const CellValue& cell) {
  const auto v =
      integer_cell_in(cell, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  // The range check above makes this cast exact.
  return static_cast<std::int32_t>(*v);
}

std::optional<double> number_cell(const CellValue& cell) {
  // Integers beyond 2^53 in size may be rounded by the conversion to double.
  if (const auto i = cell.as_integer()) return static_cast<double>(*i);
  if (const auto r = cell.as_real(); r && std::isfinite(*r)) return r;
  return std::nullopt;
}

bool is_line_text(std::string_view text, std::size_t max_units) {
  return text_within(text, max_units, is_line_control, utf16_units);
}

bool is_multiline_text(std::string_view text, std::size_t max_units) {
  return text_within(text, max_units, is_text_control, utf16_units);
}

bool is_multiline_text_characters(std::string_view text, std::size_t max_characters) {
  return text_within(text, max_characters, is_text_control, one_character);
}

// Works on whole code points, so multi-byte white space is removed too. The result is a view into
// text and lives no longer than the caller's buffer.
std::string_view trim_white_space(std::string_view text) {
  // Find the first and the end of the last character that is not white space.
  std::size_t begin = text.size();
  // Together with begin at text.size(), this marks that nothing was found; text that is empty or
  // all white space keeps begin >= end and gives an empty view.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const std::int32_t cp = unicode::next_code_point(text, at);
    // Bytes that do not decode count as content, so they are kept, not trimmed.
    if (cp >= 0 && unicode::is_white_space(cp)) continue;
    if (begin == text.size()) begin = start;
    // Moves past each character that is kept, so inner spaces survive: " a b " ends with begin 1
    // and end 4, which gives "a b".
    end = at;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<json::Value> parse_object_column(ReaderContext& ctx, const CellValue& cell, std::size_t max_bytes,
                                               std::string_view path) {
  // When parsing yields no value, the function returns without adding the not-an-object error,
  // which is meant for JSON that parsed to another type.
  auto value = parse_json_column(cell, max_bytes, path, ctx.diagnostics, ctx.budget);
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    ctx.diagnostics.error(std::string(path), std::string(not_an_object_message));
    return std::nullopt;
  }
  return value;
}

namespace {

// Runs `parse` with an empty path, then gives the errors it added the field's path.
template <typename Parse>
std::optional<json::Value> at_field(ReaderContext& ctx, const RowPath& row, std::string_view field, Parse parse) {
  // Errors already present belong to other cells and keep their paths; those from this index on
  // were added by parse. The path is built inside the loop, so a cell without errors costs no
  // string.
  const std::size_t before = ctx.diagnostics.errors.size();
  auto value = parse();
  for (std::size_t i = before; i < ctx.diagnostics.errors.size(); ++i) {
    ctx.diagnostics.errors[i].path = field_path(row.get(), field);
  }
  return value;
}

}  // namespace

std::optional<json::Value> parse_json_column_at(ReaderContext& ctx, const CellValue& cell, std::size_t max_bytes,
                                                const RowPath& row, std::string_view field) {
  return at_field(ctx, row, field, [&] { return parse_json_column(cell, max_bytes, {}, ctx.diagnostics, ctx.budget); });
}

std::optional<json::Value> parse_object_column_at(ReaderContext& ctx, const CellValue& cell, std::size_t max_bytes,
                                                  const RowPath& row, std::string_view field) {
  return at_field(ctx, row, field, [&] { return parse_object_column(ctx, cell, max_bytes, {}); });
}

std::optional<std::int64_t> json_integer(const json::Value& value) {
  if (value.kind() == json::Kind::integer) return value.as_int();
  // The unsigned form is accepted up to 9223372036854775807; one more would not fit the signed
  // type and gives nothing. Floating values are refused even when whole, such as 2.0.
  if (value.kind() == json::Kind::unsigned_integer &&
      value.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.as_uint());
  }
  return std::nullopt;
}

std::optional<double> json_finite_number(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::integer:
      return static_cast<double>(value.as_int());
    case json::Kind::unsigned_integer:
      // Conversion to double can round large integers, so this result suits magnitudes, not exact
      // comparison; json_integer keeps the exact value.
      return static_cast<double>(value.as_uint());
    case json::Kind::floating:
      if (std::isfinite(value.as_double())) return value.as_double();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace kd::project
