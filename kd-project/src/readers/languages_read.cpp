// The reader of the `languages` table: languages with the translations of alarm and alarm class texts.
#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kd::project {

namespace {

// Builds the list of languages and, for each, the alarm and alarm class texts found in its
// translations JSON. A row is judged in stages: its plain cells first, then duplicates, then the
// translations, which can be up to 16 MiB and are therefore parsed only for a row that got that
// far. Problems in a row give warnings and leave the language out, whereas bad single translations
// are merely counted and skipped.
constexpr std::string_view languages_sql =
    "SELECT id, code, name, sort_order, translations FROM languages";
constexpr std::size_t max_languages = 32;
constexpr std::size_t max_language_name_units = 64;
constexpr std::size_t max_translations_bytes = 16'777'216;  // 16 MiB
constexpr std::string_view alarm_key_prefix = "alarm:";
constexpr std::string_view alarm_class_key_prefix = "alarmClass:";

// Only ASCII letters are folded, so "en-US" equals "EN-us" while all other bytes must match
// exactly.
bool codes_equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// The translated text of a valid entry.
const std::string* translation_text(const json::Member& entry) {
  // The pointer returned at the end refers into `entry`, so it is usable only while the parsed
  // translations live; the caller stores a copy.
  if (!entry.value.is_object()) return nullptr;
  const json::Value* text = entry.value.find("text");
  if (text == nullptr || !text->is_string()) return nullptr;
  if (!is_valid_reference_key(entry.key) || !is_valid_text(text->as_string())) return nullptr;
  return &text->as_string();
}

}  // namespace

Result<std::vector<Language>, ProjectLoadError> read_project_languages(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, languages_sql, 5, max_languages));
  if (rows.more) {
    ctx.diagnostics.warning("multilanguage",
                            fmt::format("More than {} languages; the rest are ignored", max_languages));
  }
  std::vector<Language> languages;
  languages.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    const std::string path = row_path("multilanguage.languages", row[0]);
    const CellText* id = row[0].as_text();
    const CellText* code = row[1].as_text();
    const CellText* name = row[2].as_text();
    const bool valid = is_prefixed_ulid_cell(row[0], "lg") && code != nullptr && is_valid_language_code(*code) &&
                       name != nullptr && is_valid_display_name(*name) &&
                       fits_utf16_length(*name, max_language_name_units) && sort_order_cell(row[3]).has_value();
    if (!valid) {
      ctx.diagnostics.warning(path, "Invalid language; it is not available");
      continue;
    }
    // Only languages already kept are compared, so a row refused for any reason does not reserve
    // its id or code. With at most 32 rows a linear search is enough.
    const bool duplicate = std::any_of(languages.begin(), languages.end(), [&](const Language& kept) {
      return kept.id == *id || codes_equal_ignoring_ascii_case(kept.code, *code);
    });
    if (duplicate) {
      ctx.diagnostics.warning(path, "Duplicate language; it is not available");
      continue;
    }
    const std::string translations_path = field_path(path, "translations");
    auto translations =
        parse_json_column(row[4], max_translations_bytes, translations_path, ctx.diagnostics, ctx.budget);
    if (!translations) continue;
    if (!translations->is_object()) {
      ctx.diagnostics.warning(path, "Translations must be a JSON object; they are ignored");
      continue;
    }
    Language language{std::string(*id), std::string(*code), std::string(*name), {}};
    // The untranslated language is kept in the list without alarm texts, yet its entries are still
    // checked and counted as invalid where they fail.
    const bool keeps_texts = *id != untranslated_language_id;
    std::size_t invalid = 0;
    for (const json::Member& entry : translations->as_object()) {
      const std::string* text = translation_text(entry);
      if (text == nullptr) {
        ++invalid;
        continue;
      }
      // Both prefixes are needed because the colon is part of them: "alarmClass:x" does not start
      // with "alarm:". Valid entries with other keys are dropped without a warning.
      if (keeps_texts && (entry.key.starts_with(alarm_key_prefix) || entry.key.starts_with(alarm_class_key_prefix))) {
        language.alarmTexts.emplace(entry.key, *text);
      }
    }
    // One warning carries the total, so a table with thousands of bad entries does not flood the
    // diagnostics.
    if (invalid != 0) {
      ctx.diagnostics.warning(translations_path, fmt::format("{} invalid translation(s) are ignored", invalid));
    }
    languages.push_back(std::move(language));
  }
  return languages;
}

}  // namespace kd::project
