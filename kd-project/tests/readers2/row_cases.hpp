// Helpers of the reader tests: rows changed from a valid default, and many rows made by one SQL statement.
#pragma once

#include "reader_cases.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kd::project::fixture {

// A default row with one change applied.
template <typename RowT, typename Change>
RowT with(Change change) {
  RowT row;
  change(row);
  return row;
}

// `count` rows of `table` made by a recursive query over i = 1 .. count, so that tables at and over their row
// limits stay short to describe. `values` are SQL expressions of i for `columns`.
inline std::string generated_rows(std::string_view table, unsigned count, std::string_view columns,
                                  std::string_view values) {
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO {} ({}) SELECT {} FROM n;",
      count, table, columns, values);
}

}  // namespace kd::project::fixture
