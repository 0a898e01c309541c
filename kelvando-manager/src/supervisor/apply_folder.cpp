// apply_project_folder: back to the project folder, its version recorded, and the restart queued.
#include "supervisor/apply_folder.hpp"

#include "kd/log.hpp"
#include "versions/record_writers.hpp"
#include "versions/folder_build.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

namespace kd::manager {

namespace {

constexpr std::string_view no_such_project = "No such project";
constexpr std::string_view lock_not_taken = "The command was cancelled";

// The folder's build on the blocking pool; none when the job itself failed.
awaitable<std::optional<FolderBuild>> folder_build_on_pool(Supervisor& supervisor, std::filesystem::path folder) {
  auto read = co_await run_blocking(supervisor.blocking(),
                                    [&folder] { return read_folder_build(folder, folder_project_name(folder)); });
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

// A project that ran other content (a rollback record) gets a local record of the folder's current build;
// the published block then follows the file. Never fails the apply.
awaitable<void> record_applied_folder(Supervisor& supervisor, const std::string& key) {
  const ProjectStateDir state_dir = supervisor.state_dir(key);
  auto folder = supervisor.with_entry(key, [](const ProjectEntry& e) { return e.registered.folder; });
  auto record = read_version_record_locked(state_dir);
  if (!record || !record->content_seq || !folder) co_return;
  auto build = co_await folder_build_on_pool(supervisor, *folder);
  if (!build || !build->current) co_return;
  auto written = write_applied_folder_record(state_dir, build->kdp_sha256, build->built_at);
  if (!written)
    kd::log::warn(supervisor_target, written.error().message(), {kd::log::display("project", key)});
  supervisor.reload_folder_version(key);
}

}  // namespace

Result<std::uint64_t, ControlError> queue_restart(Supervisor& supervisor, const std::string& key, bool ide,
                                                  bool start_when_stopped, std::uint64_t ide_session) {
  RunState state = RunState::stopped;
  std::uint64_t start_number = 0;
  auto found = supervisor.with_entry(key, [&](const ProjectEntry& e) {
    state = e.status.state;
    start_number = e.status.start_count + 1;
  });
  if (!found) return control_error(ErrorCode::not_found, std::string(no_such_project));
  std::optional<ProjectCommand> command;
  if (is_active(state))
    command.emplace(command::Restart{ide, ide_session});
  else if (start_when_stopped)
    command.emplace(command::Start{ide, ide_session});
  // A restart that was not queued did not happen: the caller hears so rather than a success.
  if (command && !supervisor.send_project_command(key, std::move(*command))) return project_busy_error();
  return start_number;
}

awaitable<Result<AppliedFolder, ControlError>> apply_project_folder(std::shared_ptr<Supervisor> supervisor_ptr,
                                                                   std::string project, bool ide,
                                                                   std::uint64_t ide_session) {
  Supervisor& supervisor = *supervisor_ptr;
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return control_error(ErrorCode::internal, std::string(lock_not_taken));
  KD_CO_TRY(auto key, find_project_by_name(supervisor, project));
  KD_CO_CHECK(supervisor.restore_leases().ensure_none(key));
  KD_CO_CHECK(supervisor.set_run_from(key, RunFrom::folder));
  co_await record_applied_folder(supervisor, key);

  KD_CO_TRY(auto start_number, queue_restart(supervisor, key, ide, ide, ide_session));
  KD_CO_TRY(auto status, supervisor.project_status(key));
  co_return AppliedFolder{std::move(status), start_number};
}

}  // namespace kd::manager
