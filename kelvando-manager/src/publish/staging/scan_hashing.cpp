// The scan's hashing, spread over a few threads.
#include "publish/staging/scan_hashing.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace kd::manager {

std::size_t scan_hash_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(processors, 1, 4);
}

void hash_scanned_files(FileHashCache& cache, std::string_view project, int root_fd,
                        const std::vector<ScannedFile*>& files) {
  std::uint64_t bytes = 0;
  for (const ScannedFile* file : files) bytes += file->stamp.size;

  std::atomic<std::size_t> next{0};
  // Set by the thread that hashed the file; read once every helper has been joined.
  std::vector<char> done(files.size(), 0);
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      files[i]->sha256 = hash_project_file(cache, project, *files[i], root_fd);
      done[i] = 1;
    }
  };

  {
    std::vector<std::thread> helpers;
    // Joined when the scope ends, also when the calling thread's own hashing throws.
    struct Join {
      std::vector<std::thread>& threads;
      ~Join() {
        for (auto& t : threads) t.join();
      }
    } join{helpers};
    if (bytes >= scan_hash_beside_bytes && files.size() > 1) {
      const std::size_t wanted = std::min(scan_hash_threads(), files.size()) - 1;
      for (std::size_t n = 0; n < wanted; ++n) {
        try {
          helpers.emplace_back([&] {
            try {
              work();
            } catch (...) {
              // Out of memory on a helper: the file it held is hashed again below, on the calling thread.
            }
          });
        } catch (const std::system_error&) {
          break;  // no more threads: fewer hash
        }
      }
    }
    work();
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (done[i] == 0) files[i]->sha256 = hash_project_file(cache, project, *files[i], root_fd);
}

}  // namespace kd::manager
