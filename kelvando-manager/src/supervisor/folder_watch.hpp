// The folder watch: every 5 s, for every registered project, whether its folder or project file is missing,
// which build the folder holds, and a version record for a build that no record describes.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/async.hpp"
#include "versions/folder_build.hpp"
#include "versions/project_state_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kd::manager {

class Supervisor;

inline constexpr std::chrono::seconds folder_watch_interval{5};
// Consecutive looks that must miss a project file before it is reported missing.
inline constexpr std::uint8_t missing_looks_reported = 2;

// Size and last write time of a file, read without following a link.
struct WatchStamp {
  std::uint64_t size = 0;
  std::int64_t write_time_ns = 0;
  bool operator==(const WatchStamp&) const = default;
};

struct ProjectStamps {
  std::optional<WatchStamp> project_file;
  std::optional<WatchStamp> build_json;  // only meaningful with a project file stamp
};

// What one look takes of a project.
struct WatchedProject {
  std::string key;
  std::filesystem::path folder;
  ProjectStateDir state_dir;
};

struct MissingLook {
  std::string key;
  bool missing = false;
};

struct BuildLook {
  std::string key;
  ProjectStateDir state_dir;
  ProjectStamps stamps;
  std::optional<FolderBuild> build;
};

struct WatchLook {
  std::vector<MissingLook> missing;
  std::vector<BuildLook> builds;  // the projects whose stamps changed (or are new to the cache)
};

// Blocking: the missing look of every project and the build of those whose stamps changed.
WatchLook scan_project_folders(const std::vector<WatchedProject>& projects,
                                const std::map<std::string, ProjectStamps>& stamps);

// The memory of the watch (stamps and missing counts, never saved) and one look.
class FolderWatch {
 public:
  FolderWatch(Supervisor& supervisor, asio::thread_pool& pool) : supervisor_(supervisor), pool_(pool) {}
  awaitable<void> look();
  // Tests: runs on the blocking pool right after each scan, before the look goes on.
  void set_after_scan(std::function<void()> hook) { after_scan_ = std::move(hook); }

 private:
  void apply_build(const BuildLook& look);
  void apply_missing(const MissingLook& look);

  Supervisor& supervisor_;
  asio::thread_pool& pool_;
  std::map<std::string, ProjectStamps> stamps_;
  std::map<std::string, std::uint8_t> missing_counts_;
  std::function<void()> after_scan_;
};

// Looks at once, then 5 s after the end of each look, until the shut-down signal.
awaitable<void> watch_project_folders(Supervisor& supervisor, WatchReceiver shutdown, asio::thread_pool& pool);

}  // namespace kd::manager
