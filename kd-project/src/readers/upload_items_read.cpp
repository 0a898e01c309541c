// The reader of the File Uploader items of `screen_items`.
#include "readers/reader_list.hpp"
#include "readers/text_rules.hpp"

namespace kd::project {

namespace {

// In the order of "ORDER BY +id": the table is scanned once and the few matching rows sorted, instead of walking
// the id index and looking every screen item up from it.
constexpr std::string_view upload_items_sql =
    "SELECT id, screen_id, props FROM screen_items WHERE type = 'DxFileUploader'";
constexpr std::size_t max_upload_items = 10'000;
constexpr std::size_t max_item_id_bytes = 64;
constexpr std::size_t max_screen_id_bytes = 128;
constexpr std::size_t max_props_bytes = 65'536;

}  // namespace

Result<std::vector<FileUploader>, ProjectLoadError> read_project_upload_items(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_id_order(ctx.db, upload_items_sql, 3, max_upload_items));
  if (rows.more) ctx.diagnostics.warning("screens", "Too many File Uploaders; the rest cannot upload");
  std::vector<FileUploader> items;
  for (const Row& row : rows.rows) {
    const CellText* id = row[0].as_text();
    const CellText* screen_id = row[1].as_text();
    const bool screen_ok = screen_id != nullptr && !screen_id->empty() && screen_id->size() <= max_screen_id_bytes;
    const RowPath path("screens.items", row[0]);
    if (!is_ascii_word(id, max_item_id_bytes) || !screen_ok) {
      ctx.diagnostics.warning(path.get(), "File Uploader has an invalid id; it cannot upload");
      continue;
    }
    auto props = object_charged_as_one_token(row[2], max_props_bytes, ctx.budget);
    if (!props) {
      ctx.diagnostics.warning(field_path(path.get(), "props"), "File Uploader settings cannot be read; it cannot upload");
    }
    items.push_back(FileUploader{std::string(*id), std::string(*screen_id), std::move(props)});
  }
  return items;
}

}  // namespace kd::project
