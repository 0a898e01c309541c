// The project folder part of a backup: which files (the project file and the known folders), in which order,
// what is left out, and each file as one file entry.
#pragma once

#include "kd/backup/backup_error.hpp"
#include "kd/backup/backup_writer.hpp"
#include "kd/project/folder_open.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::backup {

inline constexpr std::array<std::string_view, 10> known_project_folders = {
    "pages", "images", "videos", "sounds", "models", "animations", "fonts", "uploads", "report-output", "error-pages",
};
inline constexpr std::size_t max_backup_files = 500'000;
inline constexpr std::size_t max_backup_path_characters = 400;
inline constexpr std::size_t max_backup_name_characters = 255;

struct BackupFileItem {
  std::string relative;  // "/" between components
  std::string full;      // the project folder's final path, "/", relative
};

struct ProjectFiles {
  std::vector<BackupFileItem> files;  // the project file first, then the known folders in order
  std::vector<std::string> skipped;   // relative paths left out
};

// The files below the project folder `root` (an open descriptor; `folder` is its final path). Links and
// mount points are skipped, never followed; the walk keeps its own stack, so a deep tree cannot exhaust the
// thread's, and ends with Cannot read "..." where the system cannot open a folder that deep.
Result<ProjectFiles, BackupError> collect_project_files(int root, const std::string& folder,
                                                        std::string_view project_name);

// None when the relative path may be backed up, else the reason.
std::optional<std::string> check_backup_file_path(std::string_view relative, std::string_view project_name);
bool is_allowed_backup_name(std::string_view component);
// Control, invisible and direction characters dropped, cut to 120 characters with "…".
std::string name_for_message(std::string_view text);

// The least size the trailer can have with these files and skipped paths: exact but for the byte counts,
// each taken at one digit (a file may change before it is read), and for the entries that follow the files.
std::size_t trailer_size_floor(const ProjectFiles& files);

// Writes the file entries right after the manifest and returns the skipped list for the trailer. The stop
// flag is read before each file and after each piece.
Result<std::vector<std::string>, BackupError> write_folder_part(BackupWriter& writer,
                                                                const project::LoadedProject& project,
                                                                const std::atomic<bool>& stop);

}  // namespace kd::backup
