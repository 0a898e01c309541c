// Part names and the part list parser.
#include "backups/backup_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kd::manager {

namespace {

// Translates between part names and enum values through one table, and parses a comma-separated
// list into a sorted list without duplicates.
constexpr std::array<std::string_view, 8> part_names = {"folder", "users",  "userlog",     "alarms",
                                                        "rules",  "trends", "annotations", "data"};

}  // namespace

// The enum value is the table index, so the names must stay in the enum's order.
std::string_view backup_part_name(BackupPart part) { return part_names[static_cast<std::size_t>(part)]; }

std::optional<BackupPart> backup_part_from_name(std::string_view name) {
  for (std::size_t i = 0; i < part_names.size(); ++i)
    if (part_names[i] == name) return static_cast<BackupPart>(i);
  return std::nullopt;
}

Result<std::vector<BackupPart>, ErrorText> parse_backup_parts(std::string_view text) {
  std::vector<BackupPart> parts;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; empty text makes one pass with an
  // empty piece.
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(',', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    auto part = backup_part_from_name(piece);
    if (!part)
      return ErrorText::of(fmt::format(
          "unknown part \"{}\" (use folder, users, userlog, alarms, rules, trends, annotations, data)", piece));
    if (std::find(parts.begin(), parts.end(), *part) == parts.end()) parts.push_back(*part);
  }
  if (parts.empty()) return ErrorText::of("at least one part is required");
  // Sorts by enum value, not by name: "data,,users,data" gives users, data.
  std::sort(parts.begin(), parts.end());
  return parts;
}

}  // namespace kd::manager
