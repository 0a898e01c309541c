// The paths of a project's state folder.
#include "versions/project_state_dir.hpp"

#include <string>

namespace kd::manager {

namespace fs = std::filesystem;

// Builds the paths of a project's state folder by joining fixed names onto one stored folder path.
// Nothing here touches the disk, so a path comes back whether or not anything exists there. With
// data folder /d and uuid p1, version_record() gives /d/p1/publish-version.json.
ProjectStateDir::ProjectStateDir(const fs::path& data_dir, std::string_view uuid) : folder_(data_dir / fs::path(uuid)) {}

fs::path ProjectStateDir::logs() const { return in(logs_folder_name); }
fs::path ProjectStateDir::runtime_log() const { return logs() / fs::path(runtime_log_name); }
fs::path ProjectStateDir::version_record() const { return in(version_record_file_name); }
fs::path ProjectStateDir::last_good() const { return in(last_good_folder_name); }
fs::path ProjectStateDir::last_good_temp() const { return in(last_good_temp_name); }
fs::path ProjectStateDir::last_good_old() const { return in(last_good_old_name); }
fs::path ProjectStateDir::last_good_meta() const { return last_good() / fs::path(last_good_meta_name); }
fs::path ProjectStateDir::last_good_temp_meta() const { return last_good_temp() / fs::path(last_good_meta_name); }
// By the rules of path's operator/, an absolute name would replace the whole left side, so name
// has to be relative to stay under last-good/.
fs::path ProjectStateDir::last_good_project(std::string_view name) const { return last_good() / fs::path(name); }
fs::path ProjectStateDir::restore_marker() const { return in(restore_marker_name); }
fs::path ProjectStateDir::integrity_state() const { return in(integrity_state_name); }

}  // namespace kd::manager
