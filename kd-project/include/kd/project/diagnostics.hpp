// The findings of one load (errors fail it, warnings stay in the model) and the path conventions of problems.
#pragma once

#include "kd/project/load_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

class CellValue;

struct Diagnostics {
  std::vector<Problem> errors;
  std::vector<Problem> warnings;

  void error(std::string path, std::string message) { errors.push_back(Problem{std::move(path), std::move(message)}); }
  void warning(std::string path, std::string message) {
    warnings.push_back(Problem{std::move(path), std::move(message)});
  }
};

// The printable ASCII characters (32 to 126) of the text, in order, at most 64 of them: how names and keys from
// the database appear in paths and messages.
std::string printable_ascii_prefix(std::string_view text);

// "<section>.<key>" for a text key, "<section>.#<kind name>" for a key cell of another kind.
std::string row_path(std::string_view section, const CellValue& key);
// "<row path>.<field>".
std::string field_path(std::string_view row, std::string_view field);

}  // namespace kd::project
