// The reader of `annotation_types`, which always yields the built-in type.
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace kd::project {

namespace {

// Cells are read by position, so this column order must match row[0] to row[7] below, and the
// column count must match the 8 passed to the query.
constexpr std::string_view annotation_types_sql =
    "SELECT id, name, color, marker, icon, permission_id, require_reason, sort_order FROM annotation_types";
constexpr std::size_t max_annotation_types = 1000;
constexpr std::size_t max_name_characters = 64;
// The longest icon the segment limits allow: 7 segments of 32 bytes and 6 dashes make 7 * 32 + 6 =
// 230. A change to either segment limit needs a change here.
constexpr std::size_t max_icon_bytes = 230;
constexpr std::size_t max_icon_segments = 7;
constexpr std::size_t max_icon_segment = 32;
constexpr std::string_view section = "trends.annotationTypes";

// ASCII is decided by range before ICU is asked; other code points pass as alphabetic or by one of
// the three Unicode number categories.
bool is_alphanumeric(std::int32_t cp) {
  if (cp < 0) return false;
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return true;
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_color(std::string_view text) {
  // The size test comes first so that text[0] exists; "#1aF09c" passes, while the short form
  // "#1aF" fails on its length.
  return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex);
}

bool is_marker(std::string_view text) {
  return text == "flag" || text == "line" || text == "band" || text == "diamond" || text == "circle";
}

// Empty, or 1 to 7 segments of a-z and 0-9 joined by "-".
bool is_icon(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > max_icon_bytes) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    const std::string_view segment = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    // An empty segment means a leading, trailing or doubled dash. The counter rises inside the
    // test, so an eighth segment fails before its characters are looked at.
    if (segment.empty() || segment.size() > max_icon_segment || ++segments > max_icon_segments) return false;
    for (char c : segment) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    if (dash == std::string_view::npos) return true;
    // After a trailing dash, start equals text.size(); substr then gives an empty segment, so "a-"
    // is refused on the next pass.
    start = dash + 1;
  }
}

}  // namespace

// The limit counts code points, not bytes. "Pump 2." passes; "-Pump" fails on its first character
// and "Pump " on its last. Empty text and invalid UTF-8 fail too.
bool is_valid_annotation_type_name(std::string_view text) {
  std::size_t characters = 0;
  std::int32_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (cp < 0 || ++characters > max_name_characters) return false;
    const bool alphanumeric = is_alphanumeric(cp);
    if (characters == 1 && !alphanumeric) return false;
    if (!alphanumeric && cp != ' ' && cp != '-' && cp != '.' && cp != '_') return false;
    last = cp;
  }
  return characters > 0 && last != ' ';
}

Result<std::vector<AnnotationType>, ProjectLoadError> read_project_annotation_types(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, annotation_types_sql, 8, max_annotation_types));
  if (rows.more) {
    ctx.diagnostics.warning(std::string(section),
                            fmt::format("More than {} annotation types; the rest are ignored", max_annotation_types));
  }
  std::vector<AnnotationType> types;
  types.reserve(rows.rows.size() + 1);
  // Runs parallel to types: lower_names[i] belongs to types[i], so a row must be added to both or
  // to neither.
  std::vector<std::string> lower_names;
  for (const Row& row : rows.rows) {
    const std::string path = row_path(section, row[0]);
    const CellText* name = row[1].as_text();
    const CellText* color = row[2].as_text();
    const CellText* marker = row[3].as_text();
    const CellText* icon = row[4].as_text();
    const auto require_reason = flag_cell(row[6]);
    // The optionals are tested for presence, not value, so a stored flag or sort order of 0 is
    // valid. Color, marker, icon and sort order can reject a row but are not copied into the
    // result.
    const bool valid = is_prefixed_ulid_cell(row[0], "at") && name != nullptr && is_valid_annotation_type_name(*name) &&
                       color != nullptr && is_color(*color) && marker != nullptr && is_marker(*marker) &&
                       icon != nullptr && is_icon(*icon) &&
                       (row[5].is_null() || is_prefixed_ulid_cell(row[5], "perm")) && require_reason &&
                       sort_order_cell(row[7]);
    if (!valid) {
      ctx.diagnostics.warning(path, "Invalid annotation type; annotations of this type cannot be written");
      continue;
    }
    const std::string id = row[0].take_text();
    std::string lower = unicode::to_lower(*name);
    bool duplicate = false;
    // The first row wins: a later one is dropped when it repeats an accepted id or a name that
    // differs only in case. Rejected rows are not compared.
    for (std::size_t i = 0; i < types.size() && !duplicate; ++i) {
      duplicate = types[i].id == id || lower_names[i] == lower;
    }
    if (duplicate) {
      ctx.diagnostics.warning(path, "Duplicate annotation type; it is ignored");
      continue;
    }
    std::optional<std::string> permission;
    if (!row[5].is_null()) permission = row[5].take_text();
    types.push_back(AnnotationType{id, std::string(*name), std::move(permission), *require_reason});
    lower_names.push_back(std::move(lower));
  }
  const bool has_builtin = std::any_of(types.begin(), types.end(),
                                       [](const AnnotationType& t) { return t.id == builtin_annotation_type_id; });
  // Checked after the loop, so a valid stored row with the built-in id keeps its own settings, and
  // the default steps in when that row is absent or was rejected.
  if (!has_builtin) {
    types.insert(types.begin(), AnnotationType{std::string(builtin_annotation_type_id),
                                               std::string(builtin_annotation_type_name), std::nullopt, false});
  }
  return types;
}

}  // namespace kd::project
