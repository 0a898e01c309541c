// Setting and turning off a project's backup schedule.
#include "backups/schedule_command.hpp"

#include "backups/backup_folder_check.hpp"
#include "backups/backup_status_refresh.hpp"
#include "backups/schedule_input.hpp"
#include "backups/schedule_password.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/log.hpp"
#include "supervisor/project_lookup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kd::manager {

namespace {

// Sets, checks or turns off one project's backup schedule under the supervisor's command lock.
// set_backup_schedule copies the current schedule and name out of the project's entry, and
// new_schedule checks the request against them and builds the replacement. The replacement goes
// into the entry in memory first and then into the projects file; a failed save puts the old
// schedule back. Logging and the status refresh follow only a successful save. A request without a
// schedule skips new_schedule and stores an empty one, while a check-only request returns before
// anything is stored.
constexpr std::string_view no_such_project = "No such project";
constexpr std::string_view lock_not_taken = "The command was cancelled";

std::string_view frequency_name(BackupFrequency f) { return f == BackupFrequency::weekly ? "Weekly" : "Daily"; }

// The folders a backup folder must keep apart from: every project folder in id order, then the data folder
// and the system folders.
std::vector<std::string> refused_folders(const Supervisor& supervisor) {
  std::vector<std::string> projects;
  // The project being scheduled is not skipped, so its own folder is handed over with the others.
  supervisor.for_each_entry([&](const std::string&, const ProjectEntry& e) { projects.push_back(e.registered.folder); });
  return backup_refused_folders(projects, supervisor.config().data_dir);
}

std::vector<ScheduledFolder> scheduled_folders(const Supervisor& supervisor) {
  std::vector<ScheduledFolder> folders;
  supervisor.for_each_entry([&](const std::string& uuid, const ProjectEntry& e) {
    // The uuid goes along with the name because two projects can have the same name.
    if (e.registered.backup) folders.push_back(ScheduledFolder{uuid, e.status.name, e.registered.backup->folder});
  });
  return folders;
}

Result<void, ControlError> password_length_ok(std::string_view password) {
  if (auto ok = backup::check_backup_password_length(password); !ok)
    return control_error(ErrorCode::invalid, ok.error().text());
  return {};
}

// The schedule a request makes of the old one, or the refusal that answers it; none with checkOnly.
Result<std::optional<StoredSchedule>, ControlError> new_schedule(const Supervisor& supervisor, const std::string& uuid,
                                                                 const std::string& name,
                                                                 const std::optional<StoredSchedule>& old,
                                                                 const control::BackupScheduleInput& input) {
  KD_TRY(CheckedScheduleInput checked, check_schedule_input(input));
  const std::vector<std::string> refused = refused_folders(supervisor);
  // From here on the folder returned by the check is used, not input.folder: the sharing check and
  // the stored schedule must see the same path.
  KD_TRY(std::string folder, check_backup_folder(input.folder, refused, !input.check_only));
  KD_CHECK(check_folder_not_shared_by_name(uuid, name, folder, scheduled_folders(supervisor)));
  // A check-only request still has its password length tested, so it reports that refusal too, but
  // nothing is encrypted. The empty result does not mean "turn off" here: the caller returns
  // before it would store it.
  if (input.check_only) {
    if (input.password) KD_CHECK(password_length_ok(input.password->view()));
    return std::optional<StoredSchedule>{};
  }
  // A new password wins over keep_password. A kept one is copied in its protected form, without
  // being decrypted. With neither, the new schedule has no password, even if the old one had.
  std::optional<std::string> password;
  if (input.password) {
    KD_CHECK(password_length_ok(input.password->view()));
    KD_TRY(password, protect_schedule_password(input.password->view()));
  } else if (input.keep_password && old && old->password) {
    password = old->password;
  }
  // The creation time is that of this set, even when a schedule is replaced, while the last run
  // comes from the old schedule so that its result survives an edit.
  return std::optional<StoredSchedule>(make_stored_schedule(std::move(checked), std::move(folder), std::move(password),
                                                            now_unix_ms(), clone_backup_run_info(old)));
}

void log_change(const std::string& uuid, const std::optional<StoredSchedule>& schedule) {
  if (!schedule) {
    kd::log::info(backups_target, "Backup schedule turned off", {kd::log::display("project", uuid)});
    return;
  }
  // Only whether a password exists is logged, never its plain or protected text.
  kd::log::info(backups_target, "Backup schedule set",
                {kd::log::display("project", uuid), kd::log::display("frequency", std::string(frequency_name(schedule->frequency))),
                 kd::log::display("time", schedule->time), kd::log::display("folder", schedule->folder),
                 kd::log::unsigned_number("keep", schedule->keep), kd::log::display("parts", fmt::format("{}", fmt::join(schedule->parts, ","))),
                 kd::log::flag("password", schedule->password.has_value())});
}

}  // namespace

awaitable<Result<ProjectStatus, ControlError>> set_backup_schedule(std::shared_ptr<Supervisor> supervisor_ptr,
                                                                   std::string project,
                                                                   std::optional<control::BackupScheduleInput> input) {
  // The by-value shared_ptr lives in the coroutine frame, so this reference stays valid across the
  // suspension below.
  Supervisor& supervisor = *supervisor_ptr;
  // Held until the coroutine ends, so no other command under this lock can change the schedule
  // between the read, the save and a possible rollback.
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return control_error(ErrorCode::internal, std::string(lock_not_taken));
  KD_CO_TRY(auto uuid, find_project_by_name(supervisor, project));

  struct Current {
    std::optional<StoredSchedule> schedule;
    std::string name;
  };
  // Copies, not references: `old` must still hold the previous schedule after the entry is
  // overwritten, because the rollback needs it.
  auto current = supervisor.with_entry(uuid, [](const ProjectEntry& e) { return Current{e.registered.backup, e.status.name}; });
  if (!current) co_return control_error(ErrorCode::not_found, std::string(no_such_project));
  const std::optional<StoredSchedule>& old = current->schedule;

  std::optional<StoredSchedule> schedule;
  if (input) {
    KD_CO_TRY(schedule, new_schedule(supervisor, uuid, current->name, old, *input));
    if (input->check_only) co_return supervisor.project_status(uuid);
  }

  // Without input, `schedule` is still empty here, and assigning it turns the backup off. An empty
  // result from with_entry means that the project is gone.
  const bool replaced = supervisor.with_entry(uuid, [&](ProjectEntry& e) { e.registered.backup = schedule; }).has_value();
  if (!replaced) co_return control_error(ErrorCode::not_found, std::string(no_such_project));
  // The save is given no schedule, so the entry has to be changed before it. On failure the old
  // value returns, so memory does not keep a schedule that the client was told had failed.
  if (auto saved = supervisor.save_projects_file(); !saved) {
    (void)supervisor.with_entry(uuid, [&](ProjectEntry& e) { e.registered.backup = old; });
    co_return saved.error();
  }
  log_change(uuid, schedule);
  // Must come before project_status, so that the answer carries the new schedule's backup block.
  refresh_backup_status(supervisor, uuid);
  co_return supervisor.project_status(uuid);
}

}  // namespace kd::manager
