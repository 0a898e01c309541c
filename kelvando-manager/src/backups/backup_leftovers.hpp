// Unfinished archives: the ".partial" files that a backup cut short by a kill or a shut-down leaves in its
// project's backup folder, removed by the project's next run before it writes anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

// Whether the name is one that the archive writer gives an unfinished archive of this project:
// "<project>_<YYYYmmdd-HHMMSS>.kdbak.partial", naming a real local time.
bool is_unfinished_archive_name(std::string_view file_name, std::string_view project_name);

// Deletes the project's unfinished archives in the folder open as `folder_fd` (listing, checks and
// deletes all through it): regular files (no link, folder or device) with such a name that no writer holds
// locked. Logs "Unfinished backup deleted" for each, or a warning when one cannot be deleted; `folder` is
// the name the warnings show. Returns the file names deleted.
std::vector<std::string> remove_unfinished_archives(int folder_fd, std::string_view folder, std::string_view project_name);

}  // namespace kd::manager
