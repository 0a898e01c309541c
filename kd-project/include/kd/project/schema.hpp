// The exact schema of a project database: 29 tables, each created by one fixed statement, nothing else.
#pragma once

#include "kd/project/load_error.hpp"
#include "kd/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kd::project {

// One row of sqlite_master.
struct SchemaObject {
  std::string type;  // empty when the cell is not text
  std::string name;  // empty when the cell is not text
  std::optional<std::string> sql;
};

struct ExpectedTable {
  std::string_view name;
  std::string_view statement;
};

// The 29 tables in their fixed order.
std::span<const ExpectedTable> expected_project_tables();

// "SELECT type, name, sql FROM sqlite_master LIMIT 1000".
Result<std::vector<SchemaObject>, ProjectLoadError> read_schema_objects(sqlite3* db);

// Nothing when the objects are exactly the expected schema, else the first message found.
std::optional<std::string> check_project_schema(const std::vector<SchemaObject>& objects);

// White_Space runs collapsed to one space, trimmed, and no space next to "(", ")" or ",".
std::string normalize_sql_whitespace(std::string_view text);

// The column as text, or nothing when it is missing, not text or not UTF-8.
std::optional<std::string> column_text(sqlite3_stmt* row, int column);

}  // namespace kd::project
