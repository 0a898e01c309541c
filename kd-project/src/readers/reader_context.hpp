// What every table reader gets: the load's connection, its diagnostics and its JSON budget.
#pragma once

#include "kd/project/diagnostics.hpp"
#include "kd/project/json_column.hpp"
#include "kd/project/load_error.hpp"
#include "kd/project/project_model.hpp"
#include "kd/project/query.hpp"
#include "kd/result.hpp"

struct sqlite3;

namespace kd::project {

struct ReaderContext {
  sqlite3* db;               // read-only; query it with query_rows_limited
  Diagnostics& diagnostics;  // errors fail the load at its end, warnings stay in the model
  JsonBudget& budget;        // charged by parse_json_column and parse_json_value_field
};

}  // namespace kd::project
