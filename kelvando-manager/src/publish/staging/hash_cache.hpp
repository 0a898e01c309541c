// The process-wide cache of project file hashes: keyed by project and relative path, and trusted only while
// the file's size, modification time, change time, inode and device are all as recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kd::manager {

inline constexpr std::size_t hash_cache_max_entries = 200000;

// What the file system says of a file, as far as telling a rewritten file from an untouched one. A file
// rewritten at its old size with its modification time put back still gets a new change time (and often a
// new inode), so all five are compared.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

class FileHashCache {
 public:
  std::optional<std::string> lookup(std::string_view project, std::string_view path, const FileStamp& stamp);
  // Empties the cache first when it holds more than 200,000 entries.
  void store(std::string_view project, std::string_view path, const FileStamp& stamp, std::string sha256);
  // Forgets every entry of a project.
  void forget_project(std::string_view project);
  std::size_t size();

 private:
  struct Entry {
    FileStamp stamp;
    std::string sha256;
  };
  static std::string key_of(std::string_view project, std::string_view path);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kd::manager
