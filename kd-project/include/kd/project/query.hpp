// Reading rows of the project database: cells as values and queries with a row limit.
#pragma once

#include "kd/project/load_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kd::project {

enum class CellKind { null, integer, real, text, invalid };

// The text of a text cell, a view of it.
using CellText = std::string_view;

class OwnedTextCell;

// One cell of a result row. Text is always valid UTF-8; a blob or a text that is not UTF-8 is `invalid`.
// The text of a cell read by query_rows_limited lies in its LimitedRows and lives as long as they do.
class CellValue {
 public:
  CellValue() = default;
  static CellValue null() { return CellValue(); }
  static CellValue integer(std::int64_t v);
  static CellValue real(double v);
  // A cell that keeps its own copy of the text (a cell not read from a query).
  static OwnedTextCell text(std::string v);
  // A cell whose text is kept by someone else for as long as the cell is used.
  static CellValue text_view(std::string_view v);
  static CellValue invalid();

  CellKind kind() const { return kind_; }
  // "null", "integer", "real", "text", "invalid".
  std::string_view kind_name() const;
  bool is_null() const { return kind_ == CellKind::null; }
  bool is_text() const { return kind_ == CellKind::text; }
  bool is_integer() const { return kind_ == CellKind::integer; }
  // The value when the cell has that kind.
  const CellText* as_text() const { return kind_ == CellKind::text ? &text_ : nullptr; }
  // A copy of the text of a text cell: for a record that keeps it.
  std::string take_text() const { return std::string(text_); }
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_real() const;

 private:
  CellKind kind_ = CellKind::null;
  // Only the member of the cell's kind is set.
  union {
    std::int64_t integer_ = 0;
    double real_;
  };
  CellText text_;
};

// A text cell with its text beside it. It views its own string, so it is neither copied nor moved.
class OwnedTextCell : public CellValue {
 public:
  explicit OwnedTextCell(std::string text) : owned_(std::move(text)) {
    static_cast<CellValue&>(*this) = CellValue::text_view(owned_);
  }
  OwnedTextCell(const OwnedTextCell&) = delete;
  OwnedTextCell& operator=(const OwnedTextCell&) = delete;

 private:
  std::string owned_;
};

inline OwnedTextCell CellValue::text(std::string v) { return OwnedTextCell(std::move(v)); }

// The cells of one result row; they lie in the LimitedRows that hold the row.
using Row = std::span<const CellValue>;

// Where the texts of a query's cells are kept: large blocks instead of one allocation per cell.
class TextStore {
 public:
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// Where the cells of a query's rows are kept: blocks of many rows, which never move once filled.
class CellStore {
 public:
  // Room for the cells of one row.
  std::span<CellValue> row(std::size_t columns);

 private:
  std::vector<std::unique_ptr<CellValue[]>> blocks_;
  CellValue* free_ = nullptr;
  std::size_t left_ = 0;
};

struct LimitedRows {
  std::vector<Row> rows;  // each with exactly the requested number of cells
  bool more = false;      // the query had more rows than the limit
  CellStore cells;        // the cells of `rows`
  TextStore texts;        // the texts of the cells of `rows`
};

// Runs `sql` (a SELECT without LIMIT and without parameters) with "LIMIT max + 1" and keeps at most `max`
// rows of `columns` cells. Any engine failure is Damaged.
Result<LimitedRows, ProjectLoadError> query_rows_limited(sqlite3* db, std::string_view sql, std::size_t columns,
                                                         std::size_t max);

// Runs `select` ("SELECT <columns> FROM <table>", without WHERE, ORDER BY or LIMIT) over a table with the
// columns `sort_order` and `id`, and keeps at most `max` rows in the order of "ORDER BY sort_order, id", as
// query_rows_limited would with that order. Rows with integer sort orders and distinct text ids are sorted here
// after one plain scan; any other table is sorted by the engine.
Result<LimitedRows, ProjectLoadError> query_rows_in_order(sqlite3* db, std::string_view select, std::size_t columns,
                                                          std::size_t max);

// The same for `select` ("SELECT id, <columns> FROM <table>", a WHERE allowed, without ORDER BY or LIMIT) in the
// order of "ORDER BY +id": rows with distinct text ids are sorted here, any others by the engine.
Result<LimitedRows, ProjectLoadError> query_rows_in_id_order(sqlite3* db, std::string_view select,
                                                             std::size_t columns, std::size_t max);

}  // namespace kd::project
