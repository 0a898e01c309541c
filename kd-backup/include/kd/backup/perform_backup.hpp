// One backup request turned into one finished archive: checks, the project opened, the archive written under
// "<name>.partial" and renamed only when everything succeeded, or nothing left behind.
#pragma once

#include "kd/backup/archive_creation.hpp"
#include "kd/backup/secret_text.hpp"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kd::backup {

struct BackupRequest {
  std::filesystem::path project_folder;
  std::vector<BackupPart> parts;  // sorted, without repeats
  std::filesystem::path archive_path;
  std::optional<SecretText> password;
  const std::atomic<bool>* stop = nullptr;  // none: never stopped
  // The archive's folder, opened by the caller without following a link: the partial file, its rename and
  // the clean-up then go through it (by the archive's file name), so that a folder swapped for a link after
  // the caller's checks is never written through. Not owned; -1: the archive path is used as it is.
  int folder_fd = -1;
};

struct BackupOutcome {
  std::filesystem::path archive_path;
  BackupSummary summary;
};

// Archive files are created with this mode; their group is the operators' group when the Manager can give it.
inline constexpr mode_t archive_file_mode = 0640;
// An archive is written as its name and this; the writer holds that file locked (an exclusive flock) until it
// is renamed or removed, so that a partial file nobody holds is one a run cut short left behind.
inline constexpr std::string_view partial_suffix = ".partial";

awaitable<Result<BackupOutcome, BackupError>> perform_backup(const BackupRequest& request, BackupDbConnector& database);

// "<project>_<YYYYmmdd-HHMMSS>.kdbak" from the local date and time.
std::string backup_file_name(std::string_view project_name, const std::tm& local_time);
// The archive path with ".partial" appended.
std::filesystem::path partial_file_name(const std::filesystem::path& archive_path);

}  // namespace kd::backup
