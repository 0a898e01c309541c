// ProjectStateDir: a project's state folder, <data folder>/<project id>, and the name of every path in it.
#pragma once

#include <filesystem>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view logs_folder_name = "logs";
inline constexpr std::string_view runtime_log_name = "runtime.log";
inline constexpr std::string_view version_record_file_name = "publish-version.json";
inline constexpr std::string_view last_good_folder_name = "last-good";
inline constexpr std::string_view last_good_temp_name = "last-good.tmp";
inline constexpr std::string_view last_good_old_name = "last-good.old";
inline constexpr std::string_view last_good_meta_name = "last-good.json";
inline constexpr std::string_view restore_marker_name = "restore.json";
inline constexpr std::string_view integrity_state_name = "integrity.state";

class ProjectStateDir {
 public:
  // The state folder of the project `uuid` in the data folder.
  ProjectStateDir(const std::filesystem::path& data_dir, std::string_view uuid);
  // A state folder named by its own path.
  ProjectStateDir(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& path() const { return folder_; }

  // logs/ and logs/runtime.log: the Runtime's output.
  std::filesystem::path logs() const;
  std::filesystem::path runtime_log() const;
  // publish-version.json: the version record.
  std::filesystem::path version_record() const;
  // The last good copy: last-good/ in use, last-good.tmp/ while one is taken, last-good.old/ during a swap;
  // each holds last-good.json and the copied project folder.
  std::filesystem::path last_good() const;
  std::filesystem::path last_good_temp() const;
  std::filesystem::path last_good_old() const;
  std::filesystem::path last_good_meta() const;       // last-good/last-good.json
  std::filesystem::path last_good_temp_meta() const;  // last-good.tmp/last-good.json
  std::filesystem::path last_good_project(std::string_view name) const;  // last-good/<name>
  // What backups and restores keep here: the restore marker, and the Runtime's tamper-detection state.
  std::filesystem::path restore_marker() const;
  std::filesystem::path integrity_state() const;

 private:
  std::filesystem::path in(std::string_view name) const { return folder_ / std::filesystem::path(name); }

  std::filesystem::path folder_;
};

}  // namespace kd::manager
