// The reader of the `meta` table: the project id and where the project came from.
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "readers/reader_list.hpp"

namespace kd::project {

namespace {

// Picks three known keys out of a key and value table and ignores the others. A malformed row is
// recorded as an error and skipped, but a missing or invalid project id makes the whole read fail,
// since it is the one value required here.
constexpr std::string_view meta_sql = "SELECT key, value FROM meta ORDER BY key";
constexpr std::size_t max_meta_rows = 100;
constexpr std::size_t max_meta_value_bytes = 4096;
constexpr std::size_t created_at_characters = 64;
constexpr std::size_t created_with_characters = 128;

}  // namespace

Result<ProjectMeta, ProjectLoadError> read_project_meta(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_limited(ctx.db, meta_sql, 2, max_meta_rows));
  if (rows.more) ctx.diagnostics.error("meta", "Too many meta rows");
  ProjectMeta meta;
  bool have_id = false;
  for (const Row& row : rows.rows) {
    const CellText* key = row[0].as_text();
    const CellText* value = row[1].as_text();
    if (key == nullptr || value == nullptr || value->size() > max_meta_value_bytes) {
      ctx.diagnostics.error(row_path("meta", row[0]), "Invalid meta row");
      continue;
    }
    if (*key == "project_uuid") {
      meta.project_uuid = *value;
      have_id = true;
    } else if (*key == "created_at") {
      // Overlong text is shortened to whole characters instead of being refused, so a multi-byte
      // character is not cut in half.
      meta.created_at = unicode::first_characters(*value, created_at_characters);
    } else if (*key == "created_with") {
      meta.created_with = unicode::first_characters(*value, created_with_characters);
    }
  }
  // Tested after the loop because the id may be absent altogether or its row may have been skipped
  // as malformed.
  if (!have_id || !is_valid_project_uuid(meta.project_uuid)) {
    return ProjectLoadError::invalid_one("meta.project_uuid", "Project id (meta.project_uuid) is missing or invalid");
  }
  return meta;
}

}  // namespace kd::project
