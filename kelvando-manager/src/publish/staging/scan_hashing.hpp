// Hashing many recorded files of a project folder at once: on helper threads beside the scan's own when
// there is enough to read.
#pragma once

#include "publish/staging/hash_cache.hpp"
#include "publish/staging/open_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kd::manager {

// Below this many bytes in all, the files are hashed on the calling thread alone: starting threads would
// cost more than they save.
inline constexpr std::uint64_t scan_hash_beside_bytes = std::uint64_t{8} << 20;

// How many threads hash at once, the caller's included: one per processor, at most four.
std::size_t scan_hash_threads();

// Hashes each of `files` with hash_project_file and stores its digest (none when it cannot be hashed), as
// one call after the other would. The files must be distinct; each is written by exactly one thread.
void hash_scanned_files(FileHashCache& cache, std::string_view project, int root_fd,
                        const std::vector<ScannedFile*>& files);

}  // namespace kd::manager
