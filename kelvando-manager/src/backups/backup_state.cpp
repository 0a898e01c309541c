// Lease tokens, running-backup marks and backup journal entries.
#include "backups/backup_state.hpp"

#include "kd/control/secret_text.hpp"
#include "kd/log.hpp"
#include "kd/win/event_log.hpp"

#include <fmt/format.h>
#include "supervisor/monitor_token.hpp"

namespace kd::manager {

// Keeps a project's backup apart from its restore and from a publish, and supplies lease tokens
// and journal entries. A begin_backup_run that succeeds must be followed by one end_backup_run; a
// refused one leaves no new mark behind.
Result<LeaseToken, ControlError> new_lease_token() {
  // A lease token has the form of a monitor token: 32 random bytes in lower-case hex.
  auto hex = make_monitor_token();
  if (!hex) return control_error(ErrorCode::internal, "No random source");
  LeaseToken token{control::SecretText(*hex)};
  // Wiped only after the token has been built from it, so that the plain text does not linger in
  // freed memory.
  control::wipe_string(*hex);
  return token;
}

Result<void, ControlError> begin_backup_run(RestoreLeases& leases, ProjectKeySet& running_backups,
                                            const ProjectKeySet& apply_set, std::string_view uuid) {
  return leases.unless_leased(uuid, [&]() -> Result<void, ControlError> {
    // The insert is test and mark in one step, so two runs cannot both pass.
    if (!running_backups.insert(uuid))
      return control_error(ErrorCode::busy, "A backup of this project is already running");
    if (apply_set.contains(uuid)) {
      // A refused caller does not call end_backup_run, so without this the project would stay
      // busy.
      running_backups.erase(uuid);
      return control_error(ErrorCode::busy, "A new version is being published to this project; try again");
    }
    return {};
  });
}

void end_backup_run(ProjectKeySet& running_backups, std::string_view uuid) { running_backups.erase(uuid); }

void write_backup_event(bool warning, std::string_view text) {
  auto written = win::report_event_log(win::event_source_name, warning, backup_event_id, text);
  if (!written)
    kd::log::warn(backups_target, fmt::format("Cannot write to the system journal ({})", written.error().text()));
}

}  // namespace kd::manager
