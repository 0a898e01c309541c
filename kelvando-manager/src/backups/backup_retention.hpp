// Retention: after a successful backup, the oldest archives of the project in its backup folder are deleted
// until the schedule's `keep` newest remain, the new one always among them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

// What follows the project's name in an archive's name: "_", 8 digits, "-", 6 digits, ".kdbak".
inline constexpr std::size_t archive_name_tail_size = 22;
// An archive dated later than this after the check is not the project's archive.
inline constexpr std::int64_t archive_name_future_limit_s = 86400;

// The local date and time in an archive's name after "<project>_"; none unless the 21 characters after the
// "_" are "%Y%m%d-%H%M%S.kdbak" and name a real local time.
bool archive_name_matches(std::string_view file_name, std::string_view project_name, std::time_t latest,
                          std::time_t* named_time = nullptr);

// Prunes the folder open as `folder_fd` (listing, checks, magic reads and deletes all through it): the
// candidates are the project's archives by name, dated at most 24 h ahead of `now`, regular files (no link)
// starting with the archive magic; the oldest go until `keep` remain, never `new_archive`. Returns the
// warnings: `Cannot list "{}"` alone, or one `Cannot delete the old backup "{}" ({})` per failed delete.
// `folder` is the name the warnings show.
std::vector<std::string> prune_old_backups(int folder_fd, std::string_view folder, std::string_view project_name,
                                           std::uint32_t keep, std::string_view new_archive, std::time_t now);

}  // namespace kd::manager
