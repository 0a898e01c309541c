// Walking and hashing the project folder for a publish.
#include "publish/staging/open_scan.hpp"

#include "kd/directory.hpp"
#include "kd/sha256_stream.hpp"
#include "kd/text.hpp"
#include "kd/win/beneath.hpp"
#include "publish/staging/manifest_paths.hpp"
#include "publish/staging/scan_hashing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

namespace kd::manager {

namespace {

// Takes stock of a project folder on disk and works out where the bytes a manifest asks for
// already lie. The scan records the project file and the trees below the asset folders, hashes
// recorded files that share path and size with a manifest entry, then looks for other files
// holding the contents still needed. All steps share one map of entries, filled by the walk before
// any hashing starts. A file's recorded stamp ties its hash to the state the walk saw, so a file
// that changes later gets no hash.
constexpr std::string_view too_deep_text = "the project folder is too deep";
constexpr std::string_view too_many_text = "the project folder has too many files";

ScannedFile link_entry(std::string path) {
  ScannedFile f;
  f.path = std::move(path);
  f.not_regular = true;
  return f;
}

// The key is copied out first because the same call moves the whole entry, path included. A second
// entry with the same path replaces the earlier one.
void record(std::map<std::string, ScannedFile>& files, ScannedFile file) {
  std::string key = file.path;
  files.insert_or_assign(std::move(key), std::move(file));
}

// Seconds and nanoseconds become one number, so 1 s and 500 ns give 1000000500 and two stamps
// compare as plain integers.
std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whole-file SHA-256 of an open regular file, at most 2 GiB, or none.
std::optional<std::string> hash_open_file(int fd) {
  Sha256Stream sha;
  // One buffer per thread of the blocking pool, not one per file: most files are far smaller than a chunk.
  thread_local std::vector<char> chunk(hash_chunk_bytes);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal can interrupt a read before it delivers anything; that is no fault of the file,
      // so the read is repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The limit counts bytes really read, not the recorded size, so a file growing during the read
    // is stopped too. Exactly 2147483648 bytes still pass; one more gives no hash.
    if (total > hash_max_file_bytes) return std::nullopt;
    sha.add(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  return sha.finish_hex();
}

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

Result<void, ErrorText> walk_project_folder(int folder_fd, const std::string& relative, unsigned level,
                                            std::map<std::string, ScannedFile>& files) {
  // Asset folders start at level 1, so folders down to level 32 are read, and one at level 33 ends
  // the scan with an error even if it is empty.
  if (level >= scan_max_level) return ErrorText::of(std::string(too_deep_text));
  auto names = list_folder_names(folder_fd);
  if (!names) return ErrorText::of(fmt::format("cannot read {} ({})", relative, names.error().text()));
  struct stat here {};
  // The open folder's own device number is what its children are compared with below to find mount
  // points.
  if (::fstat(folder_fd, &here) != 0) return ErrorText::of(IoError::last().text());
  for (const std::string& name : *names) {
    // The recorded path is cleaned to UTF-8 text, while the system calls below use the name as the
    // folder gave it.
    std::string path = relative + "/" + utf8_lossy(name);
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrorText::of(IoError::last().text());
    // Checked before each name, folders included, although folders get no entry of their own. With
    // 100000 entries recorded, whatever name comes next ends the scan.
    if (files.size() >= scan_max_entries) return ErrorText::of(std::string(too_many_text));
    // A folder on another device than its parent is a mount point. It is recorded like a link,
    // with an empty stamp, and the walk goes on beside it.
    if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != here.st_dev)) {
      record(files, link_entry(std::move(path)));
    } else if (S_ISDIR(st.st_mode)) {
      auto sub = win::open_folder_below(folder_fd, name);
      if (!sub) {
        const int code = sub.error().os_code();
        // Replaced by a link or a mount point since it was looked at: still never entered.
        if (code == EXDEV || sub.error().kind() == IoKind::invalid_data) {
          record(files, link_entry(std::move(path)));
          continue;
        }
        return ErrorText::of(fmt::format("cannot read {} ({})", path, sub.error().text()));
      }
      KD_CHECK(walk_project_folder(sub->get(), path, level + 1, files));
    } else {
      ScannedFile f;
      f.path = std::move(path);
      f.stamp = stamp_of(st);
      f.not_regular = !S_ISREG(st.st_mode);
      record(files, std::move(f));
    }
  }
  return {};
}

std::optional<std::string> hash_project_file(FileHashCache& cache, std::string_view project, const ScannedFile& file,
                                             int root_fd) {
  if (file.not_regular) return std::nullopt;
  // A hit on path and stamp answers without opening the file, which is what makes repeated scans
  // of an unchanged folder cheap.
  if (auto cached = cache.lookup(project, file.path, file.stamp)) return cached;
  auto opened = win::open_regular_file_below(root_fd, file.path);
  if (!opened || !opened->opened()) return std::nullopt;
  const int fd = opened->file.get();
  struct stat before {};
  // The stamp is taken again from the open descriptor: a file replaced between the walk and this
  // open has, for example, another inode number, and its bytes must not be stored under the old
  // stamp.
  if (::fstat(fd, &before) != 0 || !(stamp_of(before) == file.stamp)) return std::nullopt;
  auto sha = hash_open_file(fd);
  struct stat after {};
  // A file written to while it was read keeps no hash.
  if (!sha || ::fstat(fd, &after) != 0 || !(stamp_of(after) == file.stamp)) return std::nullopt;
  // Reached after both stamp checks have passed, so the cache receives no hash of a half-changed
  // file.
  cache.store(project, file.path, file.stamp, *sha);
  return sha;
}

// Sizes are compared first because a file of another size cannot have the manifest's content,
// which saves reading it.
bool needs_same_path_hash(const ScannedFile& file, std::uint64_t manifest_size) {
  return !file.not_regular && !file.sha256 && file.stamp.size == manifest_size;
}

void hash_if_size_matches(FileHashCache& cache, std::string_view project, int root_fd, ScannedFile& file,
                          std::uint64_t manifest_size) {
  if (!needs_same_path_hash(file, manifest_size)) return;
  file.sha256 = hash_project_file(cache, project, file, root_fd);
}

Result<FolderScan, ErrorText> scan_project_folder(const ScanInputs& in) {
  FolderScan scan;
  const std::string project_file = in.folder_name + ".kdp";
  struct stat st {};
  // A missing project file is no error here; the map then simply has no entry for it, and its
  // content counts as needed.
  if (::fstatat(in.root_fd, project_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ScannedFile f;
    f.path = project_file;
    f.not_regular = !S_ISREG(st.st_mode);
    if (!f.not_regular) f.stamp = stamp_of(st);
    record(scan.files, std::move(f));
  }
  struct stat root {};
  if (::fstat(in.root_fd, &root) != 0) return ErrorText::of(IoError::last().text());
  for (std::string_view folder_name : asset_folders) {
    const std::string name(folder_name);
    if (::fstatat(in.root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != root.st_dev)) {
      record(scan.files, link_entry(name));
      continue;
    }
    // A plain file that bears an asset folder's name is passed over without an entry.
    if (!S_ISDIR(st.st_mode)) continue;
    auto folder = win::open_folder_below(in.root_fd, name);
    if (!folder) {
      if (folder.error().os_code() == EXDEV || folder.error().kind() == IoKind::invalid_data) {
        record(scan.files, link_entry(name));
        continue;
      }
      return ErrorText::of(fmt::format("cannot read {} ({})", name, folder.error().text()));
    }
    KD_CHECK(walk_project_folder(folder->get(), name, 1, scan.files));
  }

  // Same-path hashing: what hash_if_size_matches would hash for each entry, each file once, all at once.
  const auto& manifest = *in.manifest;
  // Pointers into the map stay valid because a std::map does not move its elements, and nothing is
  // added or erased after the walks.
  std::vector<ScannedFile*> same_path;
  std::set<const ScannedFile*> taken;
  for (const ManifestEntry& e : manifest) {
    auto it = scan.files.find(e.path);
    if (it == scan.files.end()) continue;
    ScannedFile& file = it->second;
    if (needs_same_path_hash(file, e.size) && taken.insert(&file).second) same_path.push_back(&file);
  }
  hash_scanned_files(*in.cache, in.project, in.root_fd, same_path);

  // Contents still needed, by size.
  std::map<std::uint64_t, std::set<std::string>> needed;
  for (const ManifestEntry& e : manifest) {
    auto it = scan.files.find(e.path);
    // An entry without a hash compares unequal to the manifest's, so a file that could not be read
    // counts as needed content.
    bool unchanged = it != scan.files.end() && !it->second.not_regular && it->second.sha256 == e.sha256;
    if (!unchanged) needed[e.size].insert(e.sha256);
  }
  if (needed.empty()) return scan;
  // Candidates in byte order of their paths: the map's own order.
  for (auto& [path, file] : scan.files) {
    if (file.not_regular) continue;
    auto set = needed.find(file.stamp.size);
    if (set == needed.end()) continue;
    // Once each hash wanted at this size has a source, further files of that size are not read.
    bool all_found = true;
    for (const std::string& sha : set->second) all_found = all_found && scan.sources.count(sha);
    if (all_found) continue;
    if (!file.sha256) file.sha256 = hash_project_file(*in.cache, in.project, file, in.root_fd);
    if (!file.sha256) continue;
    // The first path in byte order wins. If the manifest wants hash H at 120 bytes, and
    // images/a.png and pages/b.html both hold it, sources maps H to images/a.png.
    if (set->second.count(*file.sha256) && !scan.sources.count(*file.sha256)) scan.sources[*file.sha256] = path;
  }
  return scan;
}

}  // namespace kd::manager
