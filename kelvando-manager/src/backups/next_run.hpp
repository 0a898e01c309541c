// The next run of a backup schedule: the first scheduled local time after its last run (or its creation),
// with the rules for local times that a daylight-saving change skips or repeats.
#pragma once

#include "backups/local_zone.hpp"
#include "base/schedule_record.hpp"

#include <cstdint>
#include <optional>

namespace kd::manager {

// How many consecutive local dates, from the date of the reference instant on, may give the next run.
inline constexpr int next_run_dates_searched = 9;

// The instant (ms since the Unix epoch) of the schedule's next run in the zone, or none: a time that is not
// HH:MM, a weekly schedule without a weekday of 0 to 6. Counted from lastRun's atMs, else from createdMs,
// so a run missed for days is due at once, and only once. A local time that happens twice is its earlier
// instant; one that is skipped moves an hour later (and gives nothing when that is skipped too).
std::optional<std::int64_t> compute_next_backup_run(const StoredSchedule& schedule, const LocalZone& zone);

}  // namespace kd::manager
