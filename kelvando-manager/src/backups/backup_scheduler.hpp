// The backup scheduler: a pass over the projects every 30 s, running the due backups one after another.
#pragma once

#include "async/watch_flag.hpp"
#include "backups/local_zone.hpp"
#include "base/schedule_record.hpp"
#include "kd/async.hpp"
#include "supervisor/supervisor.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kd::manager {

// After the end of each pass (and after the start) the scheduler sleeps this long.
inline constexpr std::chrono::seconds backup_scheduler_interval{30};

// A schedule is due when its next run (counted from its last run, or its creation) is not later than now.
bool is_backup_due(const StoredSchedule& schedule, std::int64_t now_ms, const LocalZone& zone);

// The due projects in id order, leaving out those in `leased`; the project map is held for the scan, which
// computes without I/O and copies only ids out.
std::vector<std::string> due_backups(const Supervisor& supervisor, const std::set<std::string>& leased,
                                     std::int64_t now_ms, const LocalZone& zone);

// Ends when the shut-down signal changes (or its sender goes) while it sleeps, or when it is true before a
// run; a run that has begun is awaited, never abandoned. `interval` is shorter only in tests.
awaitable<void> backup_scheduler_loop(std::shared_ptr<Supervisor> supervisor, WatchReceiver shutdown,
                                      std::chrono::steady_clock::duration interval = backup_scheduler_interval);

}  // namespace kd::manager
