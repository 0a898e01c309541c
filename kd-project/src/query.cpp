// Cells of result rows and queries with a row limit.
#include "kd/project/query.hpp"

#include "kd/text.hpp"
#include "statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>


namespace kd::project {

CellValue CellValue::integer(std::int64_t v) {
  CellValue c;
  c.kind_ = CellKind::integer;
  c.integer_ = v;
  return c;
}

CellValue CellValue::real(double v) {
  CellValue c;
  c.kind_ = CellKind::real;
  c.real_ = v;
  return c;
}

CellValue CellValue::text_view(std::string_view v) {
  CellValue c;
  c.kind_ = CellKind::text;
  c.text_ = v;
  return c;
}

CellValue CellValue::invalid() {
  CellValue c;
  c.kind_ = CellKind::invalid;
  return c;
}

std::string_view CellValue::kind_name() const {
  switch (kind_) {
    case CellKind::null: return "null";
    case CellKind::integer: return "integer";
    case CellKind::real: return "real";
    case CellKind::text: return "text";
    case CellKind::invalid: break;
  }
  return "invalid";
}

std::optional<std::int64_t> CellValue::as_integer() const {
  if (kind_ != CellKind::integer) return std::nullopt;
  return integer_;
}

std::optional<double> CellValue::as_real() const {
  if (kind_ != CellKind::real) return std::nullopt;
  return real_;
}

namespace {

// Texts up to a quarter of a block share blocks; a longer one gets a block of its own.
constexpr std::size_t text_block_bytes = 256 * 1024;
// Small enough for the allocator to serve from memory it already holds, instead of new pages for each query.
constexpr std::size_t cell_block_cells = 64 * 1024 / sizeof(CellValue);

}  // namespace

std::span<CellValue> CellStore::row(std::size_t columns) {
  if (columns > left_) {
    const std::size_t cells = std::max(columns, cell_block_cells);
    free_ = blocks_.emplace_back(std::make_unique<CellValue[]>(cells)).get();
    left_ = cells;
  }
  const std::span<CellValue> room(free_, columns);
  free_ += columns;
  left_ -= columns;
  return room;
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > text_block_bytes / 4) {
    auto& block = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(block.get(), text.data(), text.size());
    return {block.get(), text.size()};
  }
  if (text.size() > left_) {
    free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(text_block_bytes)).get();
    left_ = text_block_bytes;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

namespace {

// The cell is read through its value: one lookup of the column instead of one per call. The connection is
// used by one thread only, which is what reading such a value needs.
CellValue read_cell(sqlite3_stmt* stmt, int column, TextStore& texts) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: return CellValue::null();
    case SQLITE_INTEGER: return CellValue::integer(sqlite3_value_int64(value));
    case SQLITE_FLOAT: return CellValue::real(sqlite3_value_double(value));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
      if (!is_valid_utf8(text)) return CellValue::invalid();
      return CellValue::text_view(texts.keep(text));
    }
    default: return CellValue::invalid();
  }
}

}  // namespace

Result<LimitedRows, ProjectLoadError> query_rows_limited(sqlite3* db, std::string_view sql, std::size_t columns,
                                                         std::size_t max) {
  const std::string text = fmt::format("{} LIMIT {}", sql, static_cast<std::uint64_t>(max) + 1);
  KD_TRY(Statement stmt, prepare_statement(db, text));
  sqlite3_stmt* raw = stmt.get();
  if (static_cast<std::size_t>(sqlite3_column_count(raw)) < columns) return ProjectLoadError::damaged();

  LimitedRows result;
  while (true) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return ProjectLoadError::damaged();
    if (result.rows.size() == max) {
      result.more = true;
      break;
    }
    const std::span<CellValue> row = result.cells.row(columns);
    for (std::size_t c = 0; c < columns; ++c) row[c] = read_cell(raw, static_cast<int>(c), result.texts);
    result.rows.emplace_back(row);
  }
  return result;
}

namespace {

constexpr std::string_view select_word = "SELECT ";
constexpr std::string_view from_word = " FROM ";
constexpr std::string_view sort_keys = ", sort_order, id";
constexpr std::string_view engine_order = " ORDER BY sort_order, id";

// The rows of a scan whose last two cells are the sort order and the id, in the order of those two and
// without them; nothing when a sort order is not an integer, an id not a text, or two rows have the same keys
// (the engine's order is then the one to keep).
std::optional<LimitedRows> in_key_order(LimitedRows keyed, std::size_t columns) {
  std::vector<Row>& rows = keyed.rows;
  for (const Row& row : rows) {
    if (!row[columns].is_integer() || !row[columns + 1].is_text()) return std::nullopt;
  }
  auto before = [&](const Row& a, const Row& b) {
    const std::int64_t sa = *a[columns].as_integer();
    const std::int64_t sb = *b[columns].as_integer();
    if (sa != sb) return sa < sb;
    return *a[columns + 1].as_text() < *b[columns + 1].as_text();  // bytewise, as the engine's BINARY collation
  };
  std::sort(rows.begin(), rows.end(), before);  // moves only the views of the rows
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!before(rows[i - 1], rows[i])) return std::nullopt;
  }
  for (Row& row : rows) row = row.first(columns);
  return keyed;
}

}  // namespace

Result<LimitedRows, ProjectLoadError> query_rows_in_order(sqlite3* db, std::string_view select, std::size_t columns,
                                                          std::size_t max) {
  if (!select.starts_with(select_word)) return ProjectLoadError::damaged();
  const std::size_t from = select.find(from_word);
  if (from == std::string_view::npos) return ProjectLoadError::damaged();
  // One plain scan with the keys after the columns; the engine's sort of whole rows costs more than sorting
  // them here.
  const std::string keyed_sql = fmt::format("{}{}{}", select.substr(0, from), sort_keys, select.substr(from));
  KD_TRY(LimitedRows keyed, query_rows_limited(db, keyed_sql, columns + 2, max));
  if (!keyed.more) {
    if (auto sorted = in_key_order(std::move(keyed), columns)) return std::move(*sorted);
  }
  return query_rows_limited(db, fmt::format("{}{}", select, engine_order), columns, max);
}

}  // namespace kd::project
