// One archive written into a file that its caller has just created: connections, the shared restore lock,
// the snapshots, the manifest, the folder part, the tables, the trailer and the flush to disk.
#pragma once

#include "kd/backup/archive_format.hpp"
#include "kd/backup/backup_database.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/project/folder_open.hpp"
#include "kd/unique_fd.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kd::backup {

struct BackupSummary {
  std::filesystem::path path;
  BackupManifest manifest;
  std::vector<BackupTrailerEntry> entries;
  std::vector<std::string> skipped;
  std::string streamSha256;
  std::uint64_t size = 0;  // the file's length after the final flush; 0 when it cannot be read
};

// The archive file: open for writing, closed by the creation on success and on failure.
struct BackupFile {
  UniqueFd fd;
  std::filesystem::path path;
};

awaitable<Result<BackupSummary, BackupError>> create_backup_archive(BackupFile output,
                                                                    const project::LoadedProject& project,
                                                                    std::vector<BackupPart> parts,
                                                                    std::optional<std::string_view> password,
                                                                    const std::atomic<bool>& stop,
                                                                    BackupDbConnector& database);

}  // namespace kd::backup
