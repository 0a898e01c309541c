// Problem paths: printable prefixes of database names, row and field paths.
#include "kd/project/diagnostics.hpp"

#include "kd/project/query.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kd::project {

namespace {

constexpr std::size_t max_kept = 64;

// Appends the printable ASCII bytes of `text`, at most `max_kept` of them.
void append_printable_ascii_prefix(std::string& out, std::string_view text) {
  std::size_t kept = 0;
  for (char c : text) {
    if (c >= 32 && c <= 126) {
      out.push_back(c);
      if (++kept == max_kept) break;
    }
  }
}

// "<a>.<b>" built in one allocation (paths are made for every row of a load).
std::string dotted(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out.push_back('.');
  out.append(b);
  return out;
}

}  // namespace

std::string printable_ascii_prefix(std::string_view text) {
  std::string kept;
  append_printable_ascii_prefix(kept, text);
  return kept;
}

std::string row_path(std::string_view section, const CellValue& key) {
  if (const CellText* text = key.as_text()) {
    std::string out;
    out.reserve(section.size() + 1 + std::min(text->size(), max_kept));
    out.append(section);
    out.push_back('.');
    append_printable_ascii_prefix(out, *text);
    return out;
  }
  return fmt::format("{}.#{}", section, key.kind_name());
}

std::string field_path(std::string_view row, std::string_view field) { return dotted(row, field); }

}  // namespace kd::project
