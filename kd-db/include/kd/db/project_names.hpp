// The naming rule of a project's databases: the system database is the project id, the data database the
// id followed by "_data".
#pragma once

#include "kd/db/db_error.hpp"
#include "kd/result.hpp"

#include <string>
#include <string_view>

namespace kd::db {

// "KDP_" and five groups of 8, 4, 4, 4 and 12 hexadecimal digits (either case) joined by "_".
bool is_valid_project_id(std::string_view id);
std::string_view data_database_suffix();
Result<std::string, DbError> make_data_database_name(std::string_view project_id);

}  // namespace kd::db
