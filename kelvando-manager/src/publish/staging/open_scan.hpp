// The scan of a project folder when a publish opens: what the folder holds below its asset folders, the
// hashes of files that may equal a manifest entry, and folder files that hold content the manifest needs.
// Every walk and open goes through folder descriptors: links and mount points are recorded, never entered.
#pragma once

#include "kd/result.hpp"
#include "publish/staging/hash_cache.hpp"
#include "publish/staging/publish_contract.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr unsigned scan_max_level = 33;
inline constexpr std::size_t scan_max_entries = 100000;
inline constexpr std::size_t hash_chunk_bytes = 262144;  // 256 KiB
inline constexpr std::uint64_t hash_max_file_bytes = 2147483648;  // 2 GiB

// One entry of the project folder. Links, mount points, FIFOs, sockets and devices are not regular: they
// are never opened, hashed, copied or removed, and never count as unchanged.
struct ScannedFile {
  std::string path;
  std::optional<std::string> sha256;
  FileStamp stamp;
  bool not_regular = false;
};

struct FolderScan {
  std::map<std::string, ScannedFile> files;     // by relative path, in byte order
  std::map<std::string, std::string> sources;   // needed sha256 -> a folder path holding that content
};

// The stamp of a file as fstatat tells it.
FileStamp stamp_of(const struct stat& st);

// Records the tree of the open folder `folder_fd` (at `relative`, at `level`) into `files`.
Result<void, ErrorText> walk_project_folder(int folder_fd, const std::string& relative, unsigned level,
                                            std::map<std::string, ScannedFile>& files);

// The file's SHA-256 through the cache, or none for a file that is not regular, has other names, has
// changed since it was recorded, cannot be read or holds more than 2 GiB.
std::optional<std::string> hash_project_file(FileHashCache& cache, std::string_view project, const ScannedFile& file,
                                             int root_fd);

// Whether hash_if_size_matches would hash the entry: regular, without a hash yet, of the manifest size.
bool needs_same_path_hash(const ScannedFile& file, std::uint64_t manifest_size);

// Hashes a regular recorded entry without a hash whose size is the manifest size.
void hash_if_size_matches(FileHashCache& cache, std::string_view project, int root_fd, ScannedFile& file,
                          std::uint64_t manifest_size);

struct ScanInputs {
  int root_fd = -1;  // the project folder, open
  std::string folder_name;
  const std::vector<ManifestEntry>* manifest = nullptr;
  std::string project;
  FileHashCache* cache = nullptr;
};

// The project file, the asset folders in order, same-path hashing, then the sources of needed contents.
Result<FolderScan, ErrorText> scan_project_folder(const ScanInputs& in);

}  // namespace kd::manager
