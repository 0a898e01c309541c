// The check of a schedule's backup folder: a local folder by its full path, no link, apart from every project
// folder, the data folder and the system folders, and writable; it gives the folder's final path.
#pragma once

#include "base/control_error.hpp"
#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

// Folders of the Runtime and the system that a backup folder may neither be, lie inside nor contain.
inline constexpr std::array<std::string_view, 4> refused_system_folders = {"/usr", "/etc", "/opt/kelvando",
                                                                           "/var/lib/kelvando"};
inline constexpr std::string_view write_test_prefix = ".kelvando-write-test-";

// Every project folder (in the order given: the project map's key order), the data folder, then the system
// folders.
std::vector<std::string> backup_refused_folders(const std::vector<std::string>& project_folders,
                                                const std::filesystem::path& data_dir);

// The steps in order, the first refusal answering (code invalid, the folder quoted as trimmed): white space
// trimmed; an absolute path not starting with "//"; the folder exists and is a folder, not a link (looked at
// twice); on a local file system; apart from each refused folder; with `write_test`, a new file
// ".kelvando-write-test-<pid>" can be created (and is removed again); its final path resolves. That final
// path is the result.
Result<std::string, ControlError> check_backup_folder(std::string_view folder, const std::vector<std::string>& refused,
                                                      bool write_test);

// The comparison form: the final path when it resolves, else the path made absolute and normalised.
std::string backup_folder_compare_form(std::string_view path);

// True when a is b or lies inside b, on comparison forms compared byte for byte; an empty b never matches.
bool is_path_inside(std::string_view a, std::string_view b);

// Another project's schedule folder, for the check that two projects of one name keep apart.
struct ScheduledFolder {
  std::string uuid;
  std::string name;  // the project's name as its status shows it
  std::string folder;
};

// Retention picks archives by project name, so two projects of one name must not share a folder: invalid
// `Another project named "{}" already saves its backups in "{}"; choose a separate folder` when a project other
// than `uuid` with the same name (byte for byte) has a schedule in the same final folder.
Result<void, ControlError> check_folder_not_shared_by_name(std::string_view uuid, std::string_view name,
                                                           std::string_view final_folder,
                                                           const std::vector<ScheduledFolder>& scheduled);

// invalid `Cannot use "{}" ({})`: the folder and the kind of the error.
ControlError make_folder_error(std::string_view folder, const IoError& error);

}  // namespace kd::manager
