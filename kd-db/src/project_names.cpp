// Project ids and the data database name built from them.
#include "kd/db/project_names.hpp"

#include <array>

namespace kd::db {

namespace {

// Accepts a project id only as the prefix and five groups of hex digits joined by underscores, and
// derives the data database's name by appending a suffix. make_data_database_name validates first,
// so the name it returns holds only ASCII letters, digits and underscores.
constexpr std::string_view project_id_prefix = "KDP_";
constexpr std::array<std::size_t, 5> group_lengths{8, 4, 4, 4, 12};
constexpr std::size_t max_identifier_bytes = 63;  // PostgreSQL's limit on a name

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_valid_project_id(std::string_view id) {
  if (!id.starts_with(project_id_prefix)) return false;
  std::string_view rest = id.substr(project_id_prefix.size());
  for (std::size_t g = 0; g < group_lengths.size(); ++g) {
    std::size_t end = rest.find('_');
    // Without a further underscore `end` is npos, and the part is all that remains.
    std::string_view part = rest.substr(0, end);
    if (part.size() != group_lengths[g]) return false;
    for (char c : part) {
      if (!is_hex(c)) return false;
    }
    bool last = g + 1 == group_lengths.size();
    // An underscore must follow each group but the last, so both a missing group and a sixth one
    // are refused.
    if (last != (end == std::string_view::npos)) return false;
    if (!last) rest = rest.substr(end + 1);
  }
  return true;
}

std::string_view data_database_suffix() { return "_data"; }

Result<std::string, DbError> make_data_database_name(std::string_view project_id) {
  if (!is_valid_project_id(project_id)) return DbError::invalid("Invalid project id for the database name");
  std::string name = std::string(project_id) + std::string(data_database_suffix());
  // A valid id has 4 + 32 + 4 = 40 bytes, and the suffix makes 45.
  if (name.size() > max_identifier_bytes) {
    return DbError::invalid("The project id is too long for the data database name");
  }
  return name;
}

}  // namespace kd::db
