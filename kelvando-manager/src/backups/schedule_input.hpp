// The checks of a schedule that a client sends (weekday, time, keep, parts) and the schedule time rule that
// the next-run computation shares.
#pragma once

#include "base/schedule_record.hpp"
#include "base/control_error.hpp"
#include "kd/control/command.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::uint32_t backup_keep_max = 365;

// A schedule time of day.
struct ScheduleTime {
  int hour = 0;
  int minute = 0;
};

// Exactly "HH:MM": two decimal digits, ":", two decimal digits, hour at most 23, minute at most 59.
std::optional<ScheduleTime> parse_schedule_time(std::string_view text);

// What a request's schedule gives once its checks passed; the folder and the password are checked apart.
struct CheckedScheduleInput {
  BackupFrequency frequency = BackupFrequency::daily;
  std::optional<std::uint8_t> weekday;  // weekly schedules only
  std::string time;
  std::uint32_t keep = 0;
  std::vector<std::string> parts;  // the parsed parts' names, each once, in part order
};

// The checks in their order, the first failing one answering (code invalid): a weekly schedule needs a day
// of 0 to 6 (a daily one drops it); the time rule; keep 1 to 365; the part list.
Result<CheckedScheduleInput, ControlError> check_schedule_input(const control::BackupScheduleInput& input);

// The schedule a successful set stores: the checked fields, the final folder, the stored password, the
// time of the set and the last run carried over from the replaced schedule.
StoredSchedule make_stored_schedule(CheckedScheduleInput checked, std::string folder, std::optional<std::string> password,
                                    std::int64_t created_ms, std::optional<BackupRunInfo> last_run);

}  // namespace kd::manager
