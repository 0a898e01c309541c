// The needs of a publish and the re-check of the folder before a commit.
#include "publish/staging/publish_needs.hpp"

#include "kd/win/beneath.hpp"
#include "kd/win/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

namespace kd::manager {

// Decides what a publish must still receive and where each content comes from, by comparing the
// manifest with the folder scan and the set of uploaded hashes. The scan is a snapshot, so the
// refresh looks at the files again and corrects its records; the answers on unchanged files and
// sources then follow from the corrected scan. A separate check weighs free disk space against the
// bytes wanted.
bool manifest_entry_unchanged(const FolderScan& scan, const ManifestEntry& entry) {
  auto it = scan.files.find(entry.path);
  return it != scan.files.end() && !it->second.not_regular && it->second.sha256 && *it->second.sha256 == entry.sha256;
}

PublishNeeds missing_files(const std::vector<ManifestEntry>& manifest, const FolderScan& scan, const UploadedSet& uploaded) {
  PublishNeeds out;
  std::set<std::string_view> seen;
  for (const ManifestEntry& e : manifest) {
    if (uploaded.count(e.sha256) || manifest_entry_unchanged(scan, e) || scan.sources.count(e.sha256)) continue;
    ++out.remaining;
    // Two missing paths with the same 10-byte content give remaining 2, but one path in need and
    // need_bytes 10, since one upload serves both.
    if (!seen.insert(e.sha256).second) continue;
    out.need.push_back(e.path);
    out.need_bytes += e.size;
  }
  return out;
}

std::optional<StagedSource> staged_source_path(const FolderScan& scan, const UploadedSet& uploaded,
                                               const ManifestEntry& entry) {
  if (uploaded.count(entry.sha256)) return StagedSource{StagedSource::Kind::object, entry.sha256};
  if (manifest_entry_unchanged(scan, entry)) return StagedSource{StagedSource::Kind::folder, entry.path};
  // A content known just through scan.sources ends here too: it is no source until its hash is in
  // uploaded.
  return std::nullopt;
}

void refresh_unchanged_files(FileHashCache& cache, std::string_view project, int root_fd,
                             const std::vector<ManifestEntry>& manifest, FolderScan& scan, const UploadedSet& uploaded) {
  for (const ManifestEntry& e : manifest) {
    if (uploaded.count(e.sha256) || !manifest_entry_unchanged(scan, e)) continue;
    auto it = scan.files.find(e.path);
    struct stat st {};
    // The path is looked at from the project folder down without following a link on the way.
    auto parent = e.path.rfind('/');
    bool readable;
    if (parent == std::string::npos) {
      readable = ::fstatat(root_fd, e.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
      auto folder = win::open_folder_below(root_fd, e.path.substr(0, parent));
      // For "a/b/c.txt" parent is 3: "a/b" is opened below the root and "c.txt" looked up in it. A
      // link in last place is reported as a link and fails the regular-file test.
      readable = folder && ::fstatat(folder->get(), e.path.c_str() + parent + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!readable || !S_ISREG(st.st_mode)) {
      scan.files.erase(it);
      continue;
    }
    FileStamp now = stamp_of(st);
    if (now == it->second.stamp) continue;
    it->second.stamp = now;
    // The old hash goes before hashing is tried, so a file of another size or one that cannot be
    // hashed no longer counts as unchanged.
    it->second.sha256.reset();
    hash_if_size_matches(cache, project, root_fd, it->second, e.size);
  }
}

std::optional<std::uint64_t> free_disk_space_or_none(const std::filesystem::path& folder) {
  auto free = win::free_disk_space(folder);
  if (!free) return std::nullopt;
  return *free;
}

bool lacks_space_for(const std::optional<std::uint64_t>& free, std::uint64_t bytes) {
  if (!free) return false;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing before adding keeps the sum from wrapping to a small number. For 0 bytes the result
  // is 1073741824, and exactly that much free space is enough.
  const std::uint64_t wanted = bytes > max - free_space_margin ? max : bytes + free_space_margin;
  return *free < wanted;
}

}  // namespace kd::manager
