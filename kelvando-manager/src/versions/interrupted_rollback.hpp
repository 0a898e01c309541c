// A rollback that a stop cut short, finished at start-up. A rollback writes its version record first and
// switches the registration to the last good copy after it; a stop between the two leaves a project
// registered to run from its folder while its record says that it runs the last good copy.
#pragma once

#include "base/projects_file.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view rollback_finished_text =
    "Finished an interrupted rollback; the project runs its last good version";

// Each project registered to run from its folder whose version record is a rollback to the last good copy
// that its state folder still holds (the copy's hash, and its seq as the record's contentSeq) is switched to
// run from that copy, and projects.json is saved once. Logs each project switched, and a save that fails
// (the switch then holds for this run, and the next start makes it again). The ids switched.
std::vector<std::string> finish_interrupted_rollbacks(const std::filesystem::path& data_dir,
                                                      std::vector<Registered>& projects);

}  // namespace kd::manager
