// add, remove, autoStart and rollback: the registry changes of several steps, each under the command lock.
#include "control/project_commands.hpp"

#include "publish/state/publish_state.hpp"

#include "kd/log.hpp"
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "base/projects_file.hpp"
#include "versions/record_writers.hpp"
#include "supervisor/apply_folder.hpp"
#include "versions/last_good.hpp"
#include "supervisor/project_check.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/supervisor.hpp"
#include "versions/version_record_lock.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <exception>
#include <map>
#include <vector>

namespace kd::manager {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view folder_not_local = "The project folder must be an absolute path on a local drive";
constexpr std::string_view too_many_projects = "Too many registered projects";
constexpr std::string_view project_check_failed = "Project check failed";
constexpr std::string_view project_id_invalid = "The project id is not valid";
constexpr std::string_view stop_before_removing = "Stop the project before removing it";
constexpr std::string_view no_such_project = "No such project";
constexpr std::string_view no_last_good =
    "There is no last good version of this project yet (it is saved after the project runs successfully)";
constexpr std::string_view lock_not_taken = "The command was cancelled";

ControlError lock_error() { return control_error(ErrorCode::internal, std::string(lock_not_taken)); }

// The saved records of every project, in id order, with `change` applied to the list first.
Result<void, ControlError> write_records(Supervisor& supervisor, const std::function<void(std::map<std::string, Registered>&)>& change) {
  std::map<std::string, Registered> records;
  supervisor.for_each_entry([&](const std::string& id, const ProjectEntry& entry) { records.emplace(id, entry.registered); });
  change(records);
  std::vector<Registered> list;
  list.reserve(records.size());
  for (auto& [id, record] : records) list.push_back(std::move(record));
  auto written = write_projects_file(supervisor.config().data_dir, list);
  if (!written) return control_error(ErrorCode::internal, written.error().to_message());
  return {};
}

// The duplicate checks of add: the id, the folder and the ports.
Result<void, ControlError> refuse_duplicates(Supervisor& supervisor, const CheckedProject& checked) {
  if (supervisor.has_project(checked.uuid))
    return control_error(ErrorCode::conflict, fmt::format("This project is already registered ({})", checked.uuid));
  const std::string folder = kd::unicode::to_lower(checked.folder);
  std::optional<std::string> holder;
  supervisor.for_each_entry([&](const std::string&, const ProjectEntry& entry) {
    if (!holder && kd::unicode::to_lower(entry.status.folder) == folder) holder = entry.status.name;
  });
  if (holder)
    return control_error(ErrorCode::conflict, fmt::format("This folder is already registered as \"{}\"", *holder));
  std::vector<std::uint16_t> ports{checked.http_port};
  if (checked.https) ports.push_back(checked.https_port);
  if (auto hit = find_port_conflict(supervisor, checked.uuid, ports, false))
    return control_error(ErrorCode::conflict, fmt::format("Port {} is already used by project \"{}\" (change it in Project Settings)",
                                                          hit->port, hit->name));
  return {};
}

// Sends End (waiting for room) and awaits the task, both only until the deadline. False when the task had
// not ended by then; it is then left to end on its own once its queue closes.
awaitable<bool> end_task_until(Supervisor& supervisor, const std::string& uuid, std::chrono::steady_clock::time_point deadline) {
  CommandSender sender;
  TaskHandle task;
  auto found = supervisor.with_entry(uuid, [&](ProjectEntry& e) {
    task = std::move(e.task);
    e.task = TaskHandle{};
    sender = e.commands;
  });
  if (!found) co_return true;
  (void)co_await sender.send_until(command::End{}, deadline);
  if (!task) co_return true;
  co_return co_await task.wait_until(deadline);
}

}  // namespace

awaitable<Result<ProjectStatus, ControlError>> add_project(ControlContext& context, std::string folder, bool auto_start) {
  if (!kd::project::is_valid_local_path(folder)) co_return control_error(ErrorCode::invalid, std::string(folder_not_local));
  Supervisor& supervisor = *context.supervisor;
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return lock_error();

  if (supervisor.project_count() >= projects_file_max_projects)
    co_return control_error(ErrorCode::invalid, std::string(too_many_projects));

  auto check = co_await supervisor.check_folder(folder);
  if (!check) co_return control_error(ErrorCode::internal, std::string(project_check_failed));
  KD_CO_TRY(CheckedProject checked, std::move(*check));

  if (!is_valid_registered_id(checked.uuid)) co_return control_error(ErrorCode::invalid, std::string(project_id_invalid));
  KD_CO_CHECK(refuse_duplicates(supervisor, checked));

  Registered record;
  record.uuid = checked.uuid;
  record.folder = checked.folder;
  record.auto_start = auto_start;
  record.run_from = RunFrom::folder;
  record.publish = false;

  // projects.json is written before the project is registered, so that a failed save leaves neither an
  // entry nor a status that watchers have already seen.
  KD_CO_CHECK(write_records(supervisor, [&](auto& records) { records.emplace(record.uuid, record); }));
  co_return supervisor.start_project_task(std::move(record), checked);
}

awaitable<Result<void, ControlError>> remove_project(ControlContext& context, std::string project,
                                                     std::chrono::milliseconds task_end_limit) {
  Supervisor& supervisor = *context.supervisor;
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return lock_error();
  KD_CO_TRY(std::string uuid, find_project_by_name(supervisor, project));
  KD_CO_CHECK(supervisor.restore_leases().ensure_none(uuid));
  auto state = supervisor.with_entry(uuid, [](const ProjectEntry& e) { return e.status.state; });
  if (!state) co_return control_error(ErrorCode::not_found, std::string(no_such_project));
  if (*state != RunState::stopped && *state != RunState::error)
    co_return control_error(ErrorCode::busy, std::string(stop_before_removing));

  KD_CO_CHECK(write_records(supervisor, [&](auto& records) { records.erase(uuid); }));

  // A task that does not end in time must not keep the command lock for ever: the project is taken out all
  // the same, and the task ends when it next looks at its queue, which closes with the entry.
  const bool ended = co_await end_task_until(supervisor, uuid, std::chrono::steady_clock::now() + task_end_limit);
  if (!ended)
    kd::log::warn(supervisor_target, "The project's task did not end in time; the project is removed all the same",
                  {kd::log::display("project", uuid)});

  // The entry taken out is dropped here, outside the map's lock.
  (void)supervisor.take_entry(uuid);
  if (context.publish && context.publish->remove_project_stagings) context.publish->remove_project_stagings(uuid);
  supervisor.set_browser_entry(uuid, std::nullopt);
  supervisor.refresh_browser_feed();

  // What cannot be deleted stays behind; the project is removed all the same.
  const auto& data_dir = supervisor.config().data_dir;
  (void)co_await run_blocking(supervisor.blocking(), [&data_dir, &uuid] { delete_last_good_copies(data_dir, uuid); });
  supervisor.broadcast(ProjectRemoved{uuid});
  co_return Result<void, ControlError>{};
}

awaitable<Result<ProjectStatus, ControlError>> set_auto_start(ControlContext& context, std::string project, bool value) {
  Supervisor& supervisor = *context.supervisor;
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return lock_error();
  KD_CO_TRY(std::string uuid, find_project_by_name(supervisor, project));

  bool previous = false;
  auto set_flag = [&](bool flag) {
    return supervisor.with_entry(uuid, [flag](ProjectEntry& e) {
      e.registered.auto_start = flag;
      e.status.auto_start = flag;
    }).has_value();
  };
  if (auto found = supervisor.with_entry(uuid, [](const ProjectEntry& e) { return e.registered.auto_start; }))
    previous = *found;
  else
    co_return control_error(ErrorCode::not_found, std::string(no_such_project));
  (void)set_flag(value);
  if (auto saved = supervisor.save_projects_file(); !saved) {
    (void)set_flag(previous);
    co_return saved.error();
  }
  // The generic update recomputes the update state, refreshes the feed and broadcasts the status.
  supervisor.update_status(uuid, [](ProjectEntry&) {});
  co_return supervisor.project_status(uuid);
}

void delete_last_good_copies(const fs::path& data_dir, const std::string& uuid) {
  if (!is_valid_registered_id(uuid)) return;
  const ProjectStateDir state(data_dir, uuid);
  struct stat st {};
  if (::lstat(state.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ignored;
  for (const fs::path& copy : {state.last_good(), state.last_good_temp(), state.last_good_old()}) fs::remove_all(copy, ignored);
  std::lock_guard guard(version_record_lock());
  fs::remove(state.version_record(), ignored);
}

awaitable<Result<ProjectStatus, ControlError>> rollback_project(ControlContext& context, std::string project) {
  Supervisor& supervisor = *context.supervisor;
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return lock_error();
  KD_CO_TRY(auto uuid, find_project_by_name(supervisor, project));
  KD_CO_CHECK(supervisor.restore_leases().ensure_none(uuid));
  const ProjectStateDir state_dir = supervisor.state_dir(uuid);
  auto last_good = load_last_good_info(state_dir);
  if (!last_good) co_return control_error(ErrorCode::invalid, std::string(no_last_good));
  // The record before the switch, as a rollback of the publish API makes them: a stop between the two is
  // finished at the next start; a switch that cannot be saved takes the record back.
  auto written = write_last_good_version_record(state_dir, last_good->info.sha256, last_good->info);
  if (!written) kd::log::warn(supervisor_target, written.error().message(), {kd::log::display("project", uuid)});
  if (auto switched = supervisor.set_run_from(uuid, RunFrom::last_good); !switched) {
    if (written && written->written) (void)take_back_version_record(state_dir, *written->written, written->previous);
    co_return switched.error();
  }
  supervisor.reload_folder_version(uuid);
  KD_CO_CHECK(queue_restart(supervisor, uuid, false, true));
  co_return supervisor.project_status(uuid);
}

}  // namespace kd::manager
