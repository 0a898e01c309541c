// Checking a requested backup schedule.
#include "backups/schedule_input.hpp"

#include "backups/backup_parts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kd::manager {

namespace {

// Checks the fields of a requested schedule that need no look at the disk or at other projects,
// and assembles the record to store. check_schedule_input stops at the first refusal and otherwise
// returns normalized fields; make_stored_schedule joins them with the folder, password, creation
// time and last run that its caller obtained separately.
constexpr std::string_view weekday_needed = "A weekly backup needs a day (0 = Monday … 6 = Sunday)";
constexpr std::string_view time_refused = "The backup time must be HH:MM (24-hour)";
constexpr std::uint8_t last_weekday = 6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

ControlError invalid(std::string text) { return control_error(ErrorCode::invalid, std::move(text)); }

}  // namespace

std::optional<ScheduleTime> parse_schedule_time(std::string_view t) {
  // The length test comes first because the indexing relies on it. "9:30" has four characters and
  // is refused; "09:30" passes.
  if (t.size() != 5 || !is_digit(t[0]) || !is_digit(t[1]) || t[2] != ':' || !is_digit(t[3]) || !is_digit(t[4]))
    return std::nullopt;
  // "07:45" gives hour 0 * 10 + 7 = 7 and minute 4 * 10 + 5 = 45. Two digits can reach 99, hence
  // the range test next.
  ScheduleTime time{(t[0] - '0') * 10 + (t[1] - '0'), (t[3] - '0') * 10 + (t[4] - '0')};
  if (time.hour > 23 || time.minute > 59) return std::nullopt;
  return time;
}

Result<CheckedScheduleInput, ControlError> check_schedule_input(const control::BackupScheduleInput& input) {
  CheckedScheduleInput out;
  out.frequency = input.frequency;
  if (input.frequency == BackupFrequency::weekly) {
    if (!input.weekday || *input.weekday > last_weekday) return invalid(std::string(weekday_needed));
    out.weekday = input.weekday;
  }
  if (!parse_schedule_time(input.time)) return invalid(std::string(time_refused));
  // The text is kept, not the parsed numbers; parsing served only as the check.
  out.time = input.time;
  if (input.keep < 1 || input.keep > backup_keep_max)
    return invalid(fmt::format("Keep must be 1 to {} backups", backup_keep_max));
  out.keep = input.keep;
  // Joining the list lets the parser for comma-separated text judge it. The names stored are taken
  // from the parsed parts, not from the client's strings.
  auto parts = parse_backup_parts(fmt::format("{}", fmt::join(input.parts, ",")));
  if (!parts) return invalid(fmt::format("Backup parts: {}", parts.error().text()));
  for (BackupPart p : *parts) out.parts.emplace_back(backup_part_name(p));
  return out;
}

StoredSchedule make_stored_schedule(CheckedScheduleInput checked, std::string folder, std::optional<std::string> password,
                                    std::int64_t created_ms, std::optional<BackupRunInfo> last_run) {
  StoredSchedule s;
  s.frequency = checked.frequency;
  s.weekday = checked.weekday;
  s.time = std::move(checked.time);
  s.folder = std::move(folder);
  s.keep = checked.keep;
  s.parts = std::move(checked.parts);
  s.password = std::move(password);
  s.created_ms = created_ms;
  s.last_run = std::move(last_run);
  return s;
}

}  // namespace kd::manager
