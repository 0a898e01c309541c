// Reading rows of the project database: cells as values and queries with a row limit.
#pragma once

#include "kd/project/load_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kd::project {

enum class CellKind { null, integer, real, text, invalid };

// One cell of a result row. Text is always valid UTF-8; a blob or a text that is not UTF-8 is `invalid`.
class CellValue {
 public:
  CellValue() = default;
  static CellValue null() { return CellValue(); }
  static CellValue integer(std::int64_t v);
  static CellValue real(double v);
  static CellValue text(std::string v);
  static CellValue invalid();

  CellKind kind() const { return kind_; }
  // "null", "integer", "real", "text", "invalid".
  std::string_view kind_name() const;
  bool is_null() const { return kind_ == CellKind::null; }
  bool is_text() const { return kind_ == CellKind::text; }
  bool is_integer() const { return kind_ == CellKind::integer; }
  // The value when the cell has that kind.
  const std::string* as_text() const { return kind_ == CellKind::text ? &text_ : nullptr; }
  // The text moved out of a text cell, which then holds an empty text: for a reader done with the cell.
  std::string take_text() { return std::move(text_); }
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_real() const;

 private:
  CellKind kind_ = CellKind::null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string text_;
};

using Row = std::vector<CellValue>;

struct LimitedRows {
  std::vector<Row> rows;  // each with exactly the requested number of cells
  bool more = false;      // the query had more rows than the limit
};

// Runs `sql` (a SELECT without LIMIT and without parameters) with "LIMIT max + 1" and keeps at most `max`
// rows of `columns` cells. Any engine failure is Damaged.
Result<LimitedRows, ProjectLoadError> query_rows_limited(sqlite3* db, std::string_view sql, std::size_t columns,
                                                         std::size_t max);

}  // namespace kd::project
