// Saving the last good copy after a good start: the decision, the one save task per project and its
// report in the log and the project's status.
#pragma once

#include "kd/async.hpp"
#include "base/projects_file.hpp"
#include "versions/record.hpp"
#include "supervisor/project_status.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kd::manager {

class Supervisor;

// Whether a run that reached running should save a copy (the saves already under way are checked by
// start_last_good_save): not for a run of the copy itself, not without a reported build, not when the
// copy already holds that build, and not for the first start of a publish when a copy exists (the version
// before the publish stays the last good one).
bool should_take_last_good_copy(RunFrom run_from, const std::optional<std::string>& reported_kdp_sha256,
                                const std::optional<LastGoodInfo>& last_good,
                                const std::optional<VersionRecord>& record);

// Saves the copy on the blocking pool and reports: WARN "Cannot save the last good version[: {}]", or INFO
// "Saved the last good version" and the new lastGood block in the project's status. The key must be in the
// Supervisor's last-good saves; it is taken out when the copy has ended.
awaitable<void> save_last_good_task(std::shared_ptr<Supervisor> supervisor, asio::thread_pool& pool, std::string key,
                                    std::filesystem::path folder, std::string name, std::string kdp_sha256);

// Adds the key to the last-good saves and spawns the save task; false (nothing spawned) when a save of the
// project is already under way.
bool start_last_good_save(const std::shared_ptr<Supervisor>& supervisor, asio::thread_pool& pool, const std::string& key,
                          std::filesystem::path folder, std::string name, std::string kdp_sha256);

}  // namespace kd::manager
