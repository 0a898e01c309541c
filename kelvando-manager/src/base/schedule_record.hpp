// The stored backup schedule of a project, the result of its last run, their JSON forms and the clock they use.
#pragma once

#include "kd/control/backup_frequency.hpp"
#include "kd/json_parse.hpp"
#include "kd/json_value.hpp"
#include "kd/json_write.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

using control::BackupFrequency;

// The entropy under which a schedule password is protected; a password protected under one value cannot be
// unprotected under another, so it never changes while passwords are stored.
inline constexpr std::string_view schedule_password_label = "Kelvando backup schedule password v1";
static_assert(schedule_password_label.size() == 36);

// The result of the last run of a schedule (`lastRun`).
struct BackupRunInfo {
  std::int64_t at_ms = 0;              // end of the run, ms since the Unix epoch (UTC)
  bool ok = false;                     // the archive was written
  std::optional<std::string> file;     // the archive's file name after a success
  std::optional<std::string> message;  // the error, or the warnings of a success joined with "; "
  bool operator==(const BackupRunInfo&) const = default;
};

// A project's backup schedule, as projects.json holds it under the registration's `backup` key.
struct StoredSchedule {
  BackupFrequency frequency = BackupFrequency::daily;
  std::optional<std::uint8_t> weekday;  // 0 = Monday ... 6 = Sunday; never range-checked on reading
  std::string time;                     // "HH:MM" local time, as the client sent it
  std::string folder;                   // the final path the folder check gave
  std::uint32_t keep = 0;
  std::vector<std::string> parts;       // part names, each once, in part order
  std::optional<std::string> password;  // Base64 of the protected password, never the plain one
  std::int64_t created_ms = 0;          // when the schedule was last set
  std::optional<BackupRunInfo> last_run;
  bool operator==(const StoredSchedule&) const = default;
};

// Reads a stored schedule: every key known, the required ones present; weekday, password and lastRun may be
// missing or null. Within lastRun only atMs and ok are required and unknown keys are ignored.
Result<StoredSchedule, json::JsonError> read_stored_schedule(const json::Value& v);

// The nine keys in their order, none left out (a missing value is null), the frequency as its word.
json::Ordered stored_schedule_json(const StoredSchedule& schedule);

// {"atMs","ok","file","message"} with absent texts as null; null without a run. The same in projects.json
// and in a project's status.
json::Ordered run_info_json(const std::optional<BackupRunInfo>& info);

// A copy of the schedule's last run; none without a schedule or a run.
std::optional<BackupRunInfo> clone_backup_run_info(const std::optional<StoredSchedule>& schedule);

// The current UTC time in whole milliseconds since the Unix epoch (earlier times negative).
std::int64_t now_unix_ms();

}  // namespace kd::manager
