// What a publish still needs: entries unchanged in the project folder, the paths still to upload, the
// source of each entry's content, and the re-check of unchanged files before a commit.
#pragma once

#include "publish/staging/open_scan.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kd::manager {

using UploadedSet = std::set<std::string>;  // sha256 texts stored in `objects`

struct PublishNeeds {
  std::vector<std::string> need;  // one path per distinct missing sha256, in manifest order
  std::uint64_t need_bytes = 0;
  std::uint64_t remaining = 0;  // missing entries, same contents each counted
};

// The folder holds the entry's path as a regular file whose hash is the entry's.
bool manifest_entry_unchanged(const FolderScan& scan, const ManifestEntry& entry);

PublishNeeds missing_files(const std::vector<ManifestEntry>& manifest, const FolderScan& scan, const UploadedSet& uploaded);

// Where an entry's content comes from: an object of the staging, or the file already in the project folder.
struct StagedSource {
  enum class Kind { object, folder };
  Kind kind = Kind::object;
  std::string name;  // the object's sha256, or the relative path below the project folder
};
std::optional<StagedSource> staged_source_path(const FolderScan& scan, const UploadedSet& uploaded,
                                               const ManifestEntry& entry);

// For each entry not uploaded that counts as unchanged: reads its metadata again without following a link;
// a file gone, now a link, a folder or not regular leaves `files`; one whose stamp changed (size, times,
// inode or device) loses its hash and is hashed again when its size is the entry's.
void refresh_unchanged_files(FileHashCache& cache, std::string_view project, int root_fd,
                             const std::vector<ManifestEntry>& manifest, FolderScan& scan, const UploadedSet& uploaded);

// Bytes free on the volume of the folder, or none when the system cannot tell.
std::optional<std::uint64_t> free_disk_space_or_none(const std::filesystem::path& folder);

inline constexpr std::uint64_t free_space_margin = 1073741824;  // 1 GiB
// Free space known and below `bytes` plus the margin (the sum saturating).
bool lacks_space_for(const std::optional<std::uint64_t>& free, std::uint64_t bytes);

}  // namespace kd::manager
