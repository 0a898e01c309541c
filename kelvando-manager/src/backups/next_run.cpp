// Computing the next run of a schedule in local time.
#include "backups/next_run.hpp"

#include "backups/schedule_input.hpp"

#include <algorithm>

namespace kd::manager {

namespace {

constexpr std::int64_t ms_per_minute = 60'000;
constexpr std::int64_t ms_per_hour = 60 * ms_per_minute;
constexpr std::int64_t ms_per_day = 24 * ms_per_hour;
// The span of dates the arithmetic here holds: 100 million days either side of the epoch.
constexpr std::int64_t reference_limit_ms = 100'000'000 * ms_per_day;
// 1970-01-01 was a Thursday: weekday 3 counting Monday as 0.
constexpr std::int64_t epoch_weekday = 3;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The earliest instant whose local time in the zone is `local_ms` (a local date-time counted as if it were
// UTC), or none when the zone skips that local time. The offsets a day either side cover one change.
std::optional<std::int64_t> earliest_instant(const LocalZone& zone, std::int64_t local_ms) {
  std::optional<std::int64_t> best;
  for (std::int64_t probe : {local_ms - ms_per_day, local_ms, local_ms + ms_per_day}) {
    std::int64_t offset = zone.offset_ms_at(probe);
    std::int64_t instant = local_ms - offset;
    if (zone.offset_ms_at(instant) != offset) continue;
    if (!best || instant < *best) best = instant;
  }
  return best;
}

}  // namespace

std::optional<std::int64_t> compute_next_backup_run(const StoredSchedule& schedule, const LocalZone& zone) {
  std::int64_t reference = schedule.last_run ? schedule.last_run->at_ms : schedule.created_ms;
  if (reference < -reference_limit_ms || reference > reference_limit_ms) reference = 0;
  auto time = parse_schedule_time(schedule.time);
  if (!time) return std::nullopt;
  if (schedule.frequency == BackupFrequency::weekly && (!schedule.weekday || *schedule.weekday > 6)) return std::nullopt;

  const std::int64_t first_day = floor_div(reference + zone.offset_ms_at(reference), ms_per_day);
  const std::int64_t time_of_day = time->hour * ms_per_hour + time->minute * ms_per_minute;
  for (std::int64_t day = first_day; day < first_day + next_run_dates_searched; ++day) {
    if (schedule.frequency == BackupFrequency::weekly) {
      std::int64_t weekday = ((day + epoch_weekday) % 7 + 7) % 7;
      if (weekday != *schedule.weekday) continue;
    }
    std::int64_t local = day * ms_per_day + time_of_day;
    auto instant = earliest_instant(zone, local);
    if (!instant) instant = earliest_instant(zone, local + ms_per_hour);
    if (instant && *instant > reference) return instant;
  }
  return std::nullopt;
}

}  // namespace kd::manager
