// The backup run and the backupRun command.
#include "backups/backup_run.hpp"

#include "backups/backup_job.hpp"
#include "backups/backup_state.hpp"
#include "backups/backup_status_refresh.hpp"
#include "kd/log.hpp"
#include "supervisor/project_lookup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kd::manager {

namespace {

// Carries one backup of a project from its running mark to its recorded result. A run marks the
// project, waits for its turn at the backup lock, runs the job, turns the outcome into a
// BackupRunInfo, stores that as the last run and takes the mark away. The status is refreshed
// after the mark is set and again after it is gone, because the status shows it. The command tests
// the conditions for a run first, so that it can answer the caller, and then starts the same run
// detached.
constexpr std::string_view warning_separator = "; ";

// The result of the job in the log and, for a failure, in the journal.
BackupRunInfo record_outcome(Supervisor& supervisor, const std::string& uuid,
                             const Result<BackupJobOutcome, ErrorText>& outcome) {
  BackupRunInfo info;
  info.at_ms = now_unix_ms();
  if (!outcome) {
    const std::string error = outcome.error().text();
    // The schedule is looked up just for the project's name; when it is gone by now, the id stands
    // in and the failure is still reported.
    auto found = find_backup_schedule(supervisor, uuid);
    const std::string name = found ? found->name : uuid;
    kd::log::error(backups_target, "Scheduled backup failed",
                   {kd::log::display("project", name), kd::log::display("error", error)});
    write_backup_event(true, fmt::format("Scheduled backup of project \"{}\" failed: {}", name, error));
    info.ok = false;
    info.message = error;
    return info;
  }
  kd::log::info(backups_target, "Scheduled backup finished",
                {kd::log::display("project", uuid), kd::log::display("file", outcome->file.string()),
                 kd::log::unsigned_number("bytes", outcome->bytes)});
  for (const auto& warning : outcome->warnings) kd::log::warn(backups_target, warning, {kd::log::display("project", uuid)});
  info.ok = true;
  info.file = outcome->file.filename().string();
  // Warnings do not make a run fail: ok stays true and the message carries them, two of them as
  // "first; second".
  if (!outcome->warnings.empty()) info.message = fmt::format("{}", fmt::join(outcome->warnings, warning_separator));
  return info;
}

// Stored only while the project still has a schedule, and saved under the command lock; a cancelled wait for
// the lock stores and saves nothing.
awaitable<void> store_last_run(Supervisor& supervisor, const std::string& uuid, BackupRunInfo info) {
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return;
  // A project that is gone gives no value, which value_or turns into the same answer as a project
  // without a schedule.
  const bool stored = supervisor.with_entry(uuid, [&](ProjectEntry& e) {
    if (!e.registered.backup) return false;
    e.registered.backup->last_run = std::move(info);
    return true;
  }).value_or(false);
  if (!stored) co_return;
  // A failed save is only logged. The entry in memory keeps the new last run, so the next run is
  // still counted from it.
  if (auto saved = supervisor.save_projects_file(); !saved)
    kd::log::warn(backups_target, fmt::format("Cannot save the backup result ({})", saved.error().message()));
}

// Takes both arguments by value, so that the detached coroutine's own frame keeps the supervisor
// and the id alive after start_backup_now has returned.
awaitable<void> run_backup_now_task(std::shared_ptr<Supervisor> supervisor, std::string uuid) {
  co_await run_scheduled_backup(std::move(supervisor), std::move(uuid));
}

}  // namespace

awaitable<void> run_scheduled_backup(std::shared_ptr<Supervisor> supervisor_ptr, std::string uuid) {
  Supervisor& supervisor = *supervisor_ptr;
  // A refused run must leave here, before end_backup_run, or it would take away the mark of the
  // run that is already going on.
  if (!begin_backup_run(supervisor.restore_leases(), supervisor.running_backups(), supervisor.apply_set(), uuid)) co_return;
  refresh_backup_status(supervisor, uuid);

  // Named results throughout: GCC 12 mishandles temporaries that live across a co_await.
  std::optional<BackupRunInfo> info;
  {
    // When the wait for the lock is cancelled, info stays empty: no result is logged or stored,
    // but the mark is still taken away below.
    auto turn = co_await supervisor.backup_lock().lock();
    if (turn) {
      auto outcome = co_await run_backup_job(supervisor, uuid);
      turn = CommandLock::Guard{};  // the next job may start while this one's result is recorded
      info = record_outcome(supervisor, uuid, outcome);
    }
  }
  // Stored while the project is still marked. With the mark gone first, a scheduler pass could
  // still see the old last run and start a second backup.
  if (info) co_await store_last_run(supervisor, uuid, std::move(*info));

  end_backup_run(supervisor.running_backups(), uuid);
  refresh_backup_status(supervisor, uuid);
}

Result<ProjectStatus, ControlError> start_backup_now(std::shared_ptr<Supervisor> supervisor, std::string_view project) {
  KD_TRY(auto uuid, find_project_by_name(*supervisor, project));
  KD_CHECK(supervisor->restore_leases().ensure_none(uuid));
  if (!find_backup_schedule(*supervisor, uuid))
    return control_error(ErrorCode::invalid, "This project has no backup schedule");
  // This test and the next one only serve the answer. The task makes its own when it begins, as
  // the sets can change until then.
  if (supervisor->running_backups().contains(uuid))
    return control_error(ErrorCode::busy, "A backup of this project is already running");
  if (supervisor->apply_set().contains(uuid))
    return control_error(ErrorCode::busy, "A new version is being published to this project; try again");
  asio::co_spawn(supervisor->executor(), run_backup_now_task(supervisor, uuid), asio::detached);
  return supervisor->project_status(uuid);
}

}  // namespace kd::manager
