// Prepared statements of a load: owned, and refused when they carry bind parameters.
#pragma once

#include "kd/project/load_error.hpp"
#include "kd/result.hpp"

#include <sqlite3.h>

#include <memory>
#include <string_view>

namespace kd::project {

struct StatementFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Prepares one statement. A failure, or a statement with any bind parameter, is Damaged.
inline Result<Statement, ProjectLoadError> prepare_statement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK || !stmt || sqlite3_bind_parameter_count(raw) != 0) return ProjectLoadError::damaged();
  return stmt;
}

}  // namespace kd::project
