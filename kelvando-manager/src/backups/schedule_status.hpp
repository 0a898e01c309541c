// The backup block of a project's status: the schedule as clients see it, its last and next run and whether a
// backup of the project is running.
#pragma once

#include "backups/local_zone.hpp"
#include "base/schedule_record.hpp"
#include "kd/json_write.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd::manager {

// Fields in the order of their JSON keys.
struct BackupScheduleStatus {
  BackupFrequency frequency = BackupFrequency::daily;
  std::optional<std::uint8_t> weekday;
  std::string time;
  std::string folder;
  std::uint32_t keep = 0;
  std::vector<std::string> parts;
  bool has_password = false;  // the password itself is never part of a status
  std::optional<BackupRunInfo> last_run;
  std::optional<std::int64_t> next_run_ms;
  bool running = false;
  bool operator==(const BackupScheduleStatus&) const = default;
};

// The status of a schedule; the next run depends only on the schedule and the zone, so a block stays right
// until the schedule or its last run changes.
BackupScheduleStatus build_schedule_status(const StoredSchedule& schedule, bool running, const LocalZone& zone);

// The ten keys in order, none left out.
json::Ordered schedule_status_json(const BackupScheduleStatus& status);

// The `backup` value of a ProjectStatus: none (written as null) without a schedule.
std::optional<json::Ordered> backup_status_block(const std::optional<StoredSchedule>& schedule, bool running,
                                                 const LocalZone& zone);

}  // namespace kd::manager
