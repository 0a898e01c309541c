// What a last good copy took from a project folder (each folder and file with what the file system said of
// it then), and the check that the folder still holds exactly that.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kd::manager {

// A file that changed less than this long before its copy began, or after, may have changed again without
// its time stamps showing it (a change in the same tick of the clock, or a file system that keeps them to
// the second or coarser): its content is compared with the copy's instead.
inline constexpr std::int64_t copy_time_stamp_margin_ns = 2'000'000'000;

struct CopiedEntry {
  std::string path;  // below the project folder, '/'-separated
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const CopiedEntry&) const = default;
};

class CopiedEntries {
 public:
  // Starts the record: the clock the file system stamps changes with, read before anything is looked at.
  CopiedEntries();
  void add(std::string path, const struct stat& st);

  // True when the project folder (resolved as the copy resolved it) holds the same project file and the
  // same asset folders, folders and files, each as the copy found it; a file whose change time lies within
  // copy_time_stamp_margin_ns of the copy's beginning or after it must also hold the same bytes as its copy
  // in `copy_folder`. Anything that cannot be read counts as changed.
  bool still_in(const std::filesystem::path& project_folder, const std::string& name,
                const std::filesystem::path& copy_folder) const;

 private:
  std::int64_t began_ns_ = 0;
  std::vector<CopiedEntry> entries_;
};

}  // namespace kd::manager
