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
constexpr std::string_view sort_order_column = "sort_order";
constexpr std::string_view id_column = "id";
constexpr std::string_view sort_keys = ", sort_order, id";
constexpr std::string_view engine_order = " ORDER BY sort_order, id";
constexpr std::string_view id_word = "SELECT id, ";
constexpr std::string_view engine_id_order = " ORDER BY +id";

// Where the keys of a sort lie in each row: an integer first when there is one, then a text compared byte by
// byte, as the engine's BINARY collation does.
struct SortKeys {
  std::optional<std::size_t> integer;
  std::size_t text = 0;
};

// The rows in the order of their keys, cut to their first `columns` cells; nothing when a key is of another kind
// or two rows have the same keys (the engine's order is then the one to keep).
std::optional<LimitedRows> in_key_order(LimitedRows keyed, SortKeys keys, std::size_t columns) {
  std::vector<Row>& rows = keyed.rows;
  for (const Row& row : rows) {
    if ((keys.integer && !row[*keys.integer].is_integer()) || !row[keys.text].is_text()) return std::nullopt;
  }
  auto before = [&](const Row& a, const Row& b) {
    if (keys.integer) {
      const std::int64_t sa = *a[*keys.integer].as_integer();
      const std::int64_t sb = *b[*keys.integer].as_integer();
      if (sa != sb) return sa < sb;
    }
    return *a[keys.text].as_text() < *b[keys.text].as_text();  // bytewise, as the engine's BINARY collation
  };
  auto strictly_ascending = [&] {
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (!before(rows[i - 1], rows[i])) return false;
    }
    return true;
  };
  // A table is mostly stored in its order already; then one pass over the keys shows it.
  if (!strictly_ascending()) {
    std::sort(rows.begin(), rows.end(), before);  // moves only the views of the rows
    if (!strictly_ascending()) return std::nullopt;
  }
  for (Row& row : rows) row = row.first(columns);
  return keyed;
}

// The place of a column among the first `columns` of a plain list ("a, b, c"), if it is one of them.
std::optional<std::size_t> column_place(std::string_view list, std::string_view name, std::size_t columns) {
  std::size_t place = 0;
  while (place < columns) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    if (item == name) return place;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    ++place;
  }
  return std::nullopt;
}

}  // namespace

Result<LimitedRows, ProjectLoadError> query_rows_in_order(sqlite3* db, std::string_view select, std::size_t columns,
                                                          std::size_t max) {
  if (!select.starts_with(select_word)) return ProjectLoadError::damaged();
  const std::size_t from = select.find(from_word);
  if (from == std::string_view::npos) return ProjectLoadError::damaged();
  // One plain scan and a sort here: the engine's sort of whole rows costs more. The keys are read with the
  // columns when the reader asks for both; otherwise they are read after them.
  const std::string_view list = select.substr(select_word.size(), from - select_word.size());
  const auto sort_order = column_place(list, sort_order_column, columns);
  const auto id = column_place(list, id_column, columns);
  if (sort_order && id) {
    KD_TRY(LimitedRows rows, query_rows_limited(db, select, columns, max));
    if (!rows.more) {
      if (auto sorted = in_key_order(std::move(rows), SortKeys{*sort_order, *id}, columns)) return std::move(*sorted);
    }
  } else {
    const std::string keyed_sql = fmt::format("{}{}{}", select.substr(0, from), sort_keys, select.substr(from));
    KD_TRY(LimitedRows keyed, query_rows_limited(db, keyed_sql, columns + 2, max));
    if (!keyed.more) {
      if (auto sorted = in_key_order(std::move(keyed), SortKeys{columns, columns + 1}, columns)) return std::move(*sorted);
    }
  }
  return query_rows_limited(db, fmt::format("{}{}", select, engine_order), columns, max);
}

Result<LimitedRows, ProjectLoadError> query_rows_in_id_order(sqlite3* db, std::string_view select, std::size_t columns,
                                                             std::size_t max) {
  if (!select.starts_with(id_word) || columns == 0) return ProjectLoadError::damaged();
  // One plain scan and a sort of the few rows here, instead of the engine keeping them in a sorted table.
  KD_TRY(LimitedRows rows, query_rows_limited(db, select, columns, max));
  if (!rows.more) {
    if (auto sorted = in_key_order(std::move(rows), SortKeys{std::nullopt, 0}, columns)) return std::move(*sorted);
  }
  return query_rows_limited(db, fmt::format("{}{}", select, engine_id_order), columns, max);
}

}  // namespace kd::project
