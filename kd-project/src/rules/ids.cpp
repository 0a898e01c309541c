// Ids: ULIDs, prefixed ULIDs and project ids.
#include "kd/project/rules.hpp"

#include <array>

namespace kd::project {

namespace {

constexpr std::size_t ulid_length = 26;
constexpr std::string_view project_id_prefix = "KDP_";
constexpr std::array<std::size_t, 5> project_id_groups = {8, 4, 4, 4, 12};

// The digits and upper-case letters of Crockford's base 32 (no I, L, O or U), one entry per byte value: an id
// is checked a byte at a time without branches.
constexpr std::array<bool, 256> crockford_upper = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = c != 'I' && c != 'L' && c != 'O' && c != 'U';
  return table;
}();

bool is_crockford_upper(char c) { return crockford_upper[static_cast<unsigned char>(c)]; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_valid_ulid(std::string_view text) {
  if (text.size() != ulid_length || text[0] < '0' || text[0] > '7') return false;
  bool all = true;
  for (char c : text.substr(1)) all &= is_crockford_upper(c);
  return all;
}

bool is_prefixed_ulid(std::string_view prefix, std::string_view text) {
  return text.size() == prefix.size() + 1 + ulid_length && text.starts_with(prefix) && text[prefix.size()] == '_' &&
         is_valid_ulid(text.substr(prefix.size() + 1));
}

bool is_valid_project_uuid(std::string_view text) {
  if (!text.starts_with(project_id_prefix)) return false;
  std::string_view rest = text.substr(project_id_prefix.size());
  for (std::size_t g = 0; g < project_id_groups.size(); ++g) {
    const std::size_t end = rest.find('_');
    const std::string_view group = rest.substr(0, end);
    if (group.size() != project_id_groups[g]) return false;
    for (char c : group) {
      if (!is_hex_digit(c)) return false;
    }
    const bool last = g + 1 == project_id_groups.size();
    if (last != (end == std::string_view::npos)) return false;
    if (!last) rest = rest.substr(end + 1);
  }
  return true;
}

}  // namespace kd::project
