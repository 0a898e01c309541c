// Problem paths: printable prefixes of database names, row and field paths.
#include "kd/project/diagnostics.hpp"

#include "kd/project/query.hpp"

#include <fmt/format.h>

namespace kd::project {

std::string printable_ascii_prefix(std::string_view text) {
  constexpr std::size_t max_kept = 64;
  std::string kept;
  for (char c : text) {
    if (c >= 32 && c <= 126) {
      kept.push_back(c);
      if (kept.size() == max_kept) break;
    }
  }
  return kept;
}

std::string row_path(std::string_view section, const CellValue& key) {
  if (const std::string* text = key.as_text()) return fmt::format("{}.{}", section, printable_ascii_prefix(*text));
  return fmt::format("{}.#{}", section, key.kind_name());
}

std::string field_path(std::string_view row, std::string_view field) { return fmt::format("{}.{}", row, field); }

}  // namespace kd::project
