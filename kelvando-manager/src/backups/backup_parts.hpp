// The parts a backup can hold, in their fixed order (the order of an archive's manifest), and the parser of a
// comma-separated list of part names.
#pragma once

#include "kd/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

enum class BackupPart { folder, users, userlog, alarms, rules, trends, annotations, data };

std::string_view backup_part_name(BackupPart part);
// The part whose name is exactly the text (case-sensitive, not trimmed).
std::optional<BackupPart> backup_part_from_name(std::string_view name);

// Splits at ",", skips empty pieces, refuses an unknown piece (`unknown part "{}" (use folder, ...)`), drops
// repeats and sorts in part order; "at least one part is required" when nothing is left.
Result<std::vector<BackupPart>, ErrorText> parse_backup_parts(std::string_view text);

}  // namespace kd::manager
