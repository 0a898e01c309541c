// Building the backup block of a project's status.
#include "backups/schedule_status.hpp"

#include "backups/next_run.hpp"

namespace kd::manager {

// Builds the backup block of a project's status in two steps: a plain struct copied from the
// stored schedule, then its JSON. The next run is computed from the schedule and zone at each
// build, and the password is reduced to a yes or no. backup_status_block chains both steps and is
// the entry point when the schedule may be absent.
BackupScheduleStatus build_schedule_status(const StoredSchedule& s, bool running, const LocalZone& zone) {
  BackupScheduleStatus status;
  status.frequency = s.frequency;
  status.weekday = s.weekday;
  status.time = s.time;
  status.folder = s.folder;  // paths carry no prefix to strip here: the display form is the path
  status.keep = s.keep;
  status.parts = s.parts;
  status.has_password = s.password.has_value();
  status.last_run = s.last_run;
  status.next_run_ms = compute_next_backup_run(s, zone);
  status.running = running;
  return status;
}

json::Ordered schedule_status_json(const BackupScheduleStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["frequency"] = control::backup_frequency_word(s.frequency);
  // A missing weekday is written as null, so clients find the key in daily schedules too.
  o["weekday"] = s.weekday ? json::Ordered(*s.weekday) : json::Ordered(nullptr);
  o["time"] = s.time;
  o["folder"] = s.folder;
  o["keep"] = s.keep;
  o["parts"] = s.parts;
  o["hasPassword"] = s.has_password;
  o["lastRun"] = run_info_json(s.last_run);
  o["nextRunMs"] = s.next_run_ms ? json::Ordered(*s.next_run_ms) : json::Ordered(nullptr);
  o["running"] = s.running;
  return o;
}

std::optional<json::Ordered> backup_status_block(const std::optional<StoredSchedule>& schedule, bool running,
                                                 const LocalZone& zone) {
  // Without a schedule the running flag is not reported either, even when it is true.
  if (!schedule) return std::nullopt;
  return schedule_status_json(build_schedule_status(*schedule, running, zone));
}

}  // namespace kd::manager
