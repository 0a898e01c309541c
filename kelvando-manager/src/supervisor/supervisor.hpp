// The Supervisor: the shared registry of the Manager's projects, their command queues and the status
// broadcast.
#pragma once

#include "async/broadcast.hpp"
#include "async/task_handle.hpp"
#include "supervisor/project_key_set.hpp"
#include "kd/control/control_error.hpp"
#include "kd/control/secret_text.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "base/projects_file.hpp"
#include "runtime/runtime_contract.hpp"
#include "supervisor/browser_feed.hpp"
#include "supervisor/project_check.hpp"
#include "supervisor/project_check_gate.hpp"
#include "supervisor/command_lock.hpp"
#include "supervisor/project_command.hpp"
#include "supervisor/project_status.hpp"
#include "supervisor/project_status_write.hpp"
#include "supervisor/restore_leases.hpp"
#include "supervisor/supervision_timings.hpp"
#include "versions/project_state_dir.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kd::manager {

inline constexpr std::size_t status_broadcast_capacity = 1024;
inline constexpr std::size_t project_log_capacity = 2048;
inline constexpr std::string_view supervisor_target = "kelvando_manager::supervisor";

// The IDE monitor endpoint of a project's current IDE run.
// The token is a secret: it is told only to the IDE session that asked for the run.
struct MonitorInfo {
  std::string url;
  std::string proof;
  control::SecretText token;
  std::uint64_t ide_session = 0;  // the control connection of that session
};

// A project left the registry.
struct ProjectRemoved {
  std::string uuid;
};
using StatusMessage = std::variant<ProjectStatus, ProjectRemoved>;
using StatusBroadcast = Broadcast<StatusMessage>;
using ProjectLog = Broadcast<std::string>;

// The live record of one registered project.
struct ProjectEntry {
  ProjectStatus status;
  StatusTextCache status_text;  // forgotten by every operation that may change the status
  Registered registered;
  std::optional<MonitorInfo> monitor;
  CommandSender commands;
  std::shared_ptr<ProjectLog> log;
  TaskHandle task;
  std::uint32_t ide_sessions = 0;
  bool folder_build_complete = false;
  bool reload_busy = false;
};

struct SupervisorConfig {
  std::filesystem::path data_dir;
  std::filesystem::path runtime;
  bool no_database = false;
  bool console = false;
  asio::thread_pool& blocking;  // file work of the project tasks
  SupervisionTimings timings = {};
  std::optional<OpenFileLimit> runtime_open_files;  // given to every Runtime; none: the Manager's own
};

class Supervisor;

// The body of a project task: its key, the Supervisor and the receiving end of its command queue.
using ProjectTaskBody =
    std::function<awaitable<void>(std::string key, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel>)>;

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  using ProjectMap = std::map<std::string, ProjectEntry>;

  // `tasks` runs the project tasks; `body` is the project task (tests give their own).
  static std::shared_ptr<Supervisor> create(SupervisorConfig config, asio::any_io_executor tasks,
                                            ProjectTaskBody body = {});

  const SupervisorConfig& config() const { return config_; }
  asio::thread_pool& blocking() const { return config_.blocking; }
  // The project check of a folder on the blocking pool, as many at once as the gate allows.
  awaitable<Result<Result<CheckedProject, ControlError>, BlockingFailure>> check_folder(std::string folder) {
    return project_checks_.check(config_.blocking, std::move(folder));
  }
  // The state folder of a project in the data folder.
  ProjectStateDir state_dir(std::string_view uuid) const { return ProjectStateDir(config_.data_dir, uuid); }
  const asio::any_io_executor& executor() const { return tasks_; }

  // Held across waits by the commands and jobs that change the registry in several steps; none of the
  // operations here takes it.
  CommandLock& command_lock() { return command_lock_; }
  RestoreLeases& restore_leases() { return restore_leases_; }
  // Projects with a backup in progress, from the start of a run until its result is recorded.
  ProjectKeySet& running_backups() { return running_backups_; }
  // One backup job at a time in the whole Manager, granted in the order of asking.
  CommandLock& backup_lock() { return backup_lock_; }

  // Set at shut-down before any task is awaited. Shared with what may outlive the Supervisor: a backup
  // thread is never joined.
  std::atomic<bool>& stopping() { return *stopping_; }
  std::shared_ptr<const std::atomic<bool>> stopping_flag() const { return stopping_; }

  // Given once by the main task at start-up, before any project is registered; absent without a feed.
  void set_browser_feed(std::shared_ptr<BrowserFeed> feed) { browser_feed_ = std::move(feed); }
  bool has_browser_feed() const { return browser_feed_ != nullptr; }

  StatusBroadcast::Receiver subscribe_status() const { return status_.subscribe(); }
  void broadcast(StatusMessage message) { status_.send(std::move(message)); }

  // Creates the entry, queue and task of a project (replacing an entry with the same id) and broadcasts
  // its first status.
  ProjectStatus start_project_task(Registered registered, const std::optional<CheckedProject>& check = std::nullopt);

  // Queues a command without waiting; false when there is no such project, its queue is closed or full.
  bool send_project_command(std::string_view uuid, ProjectCommand command);

  Result<ProjectStatus, ControlError> project_status(std::string_view uuid) const;
  std::vector<ProjectStatus> all_statuses() const;

  // Applies `change` to the entry under the lock, then refreshes the browser feed (when the change touched
  // what it shows of the project) and broadcasts the new status. A missing project is ignored.
  void update_status(std::string_view uuid, const std::function<void(ProjectEntry&)>& change);
  void set_pid(std::string_view uuid, std::optional<std::uint32_t> pid);
  void set_publish_allowed(std::string_view uuid, bool allowed);
  Result<void, ControlError> set_run_from(std::string_view uuid, RunFrom run_from);

  // Writes projects.json from every entry's saved record, in id order.
  Result<void, ControlError> save_projects_file() const;

  // Hands the list of running projects with a browser entry to the feed.
  void refresh_browser_feed();
  void set_browser_entry(std::string_view uuid, std::optional<BrowserEntry> entry);

  // The project map is the Supervisor's own; the operations below are the only way to it. Each runs under
  // the map's lock, held for the call alone: `fn` neither waits nor calls back into the Supervisor.
  //
  // with_entry: fn(entry) on the project's entry; fn's result (true when fn gives none), or none when there
  // is no such project.
  template <class Fn>
  auto with_entry(std::string_view uuid, Fn&& fn);
  template <class Fn>
  auto with_entry(std::string_view uuid, Fn&& fn) const;
  // fn(uuid, entry) for every project, in id order.
  template <class Fn>
  void for_each_entry(Fn&& fn) const;
  // fn(map) once, with every project.
  template <class Fn>
  void with_all_entries(Fn&& fn) const {
    std::lock_guard guard(projects_mutex_);
    fn(std::as_const(projects_));
  }
  // fn(entry, map): a change of one project that depends on all of them, in one section (the port check of
  // a start); as with_entry.
  template <class Fn>
  auto with_entry_among_all(std::string_view uuid, Fn&& fn);
  bool has_project(std::string_view uuid) const;
  std::size_t project_count() const;
  // Takes the project out of the map, or none when there is no such project.
  std::optional<ProjectEntry> take_entry(std::string_view uuid);

  // Projects a publish apply works on (the folder watch leaves them alone), and projects whose last good
  // copy is being saved.
  ProjectKeySet& apply_set() { return apply_set_; }
  ProjectKeySet& last_good_saves() { return last_good_saves_; }
  // Re-reads the project's version record and updates its published block when it changed.
  void reload_folder_version(std::string_view uuid);

  // Ends one project's task: End is sent with a send that waits for room, then the task is awaited.
  awaitable<void> end_project_task(std::string uuid);

  // Shut-down: End to every project, then every task awaited, in id order, all before `deadline`.
  // False when some task had not ended by then (those are left running).
  awaitable<bool> end_all_project_tasks(std::chrono::steady_clock::time_point deadline);

 private:
  Supervisor(SupervisorConfig config, asio::any_io_executor tasks, ProjectTaskBody body);

  SupervisorConfig config_;
  asio::any_io_executor tasks_;
  ProjectTaskBody body_;
  mutable StatusBroadcast status_{status_broadcast_capacity};
  mutable std::mutex projects_mutex_;
  ProjectMap projects_;
  CommandLock command_lock_{tasks_};
  RestoreLeases restore_leases_;
  ProjectKeySet running_backups_;
  CommandLock backup_lock_{tasks_};
  ProjectCheckGate project_checks_{tasks_, project_check_limit()};
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BrowserFeed> browser_feed_;
  std::mutex browser_entries_mutex_;  // when both are held, taken after the project map's
  // A browser entry with the project's feed id, worked out once when the entry is set, and its item's text
  // in the feed, written once for each run that the feed shows.
  struct FeedEntry {
    BrowserEntry entry;
    std::string id;
    std::optional<std::pair<std::uint32_t, std::int64_t>> text_run;
    std::string text;
  };
  std::unordered_map<std::string, FeedEntry> browser_entries_;
  ProjectKeySet apply_set_;
  ProjectKeySet last_good_saves_;
};

namespace detail {

// What a map operation gives for fn's result R: R, or true for a fn without one; none without the project.
template <class R>
using EntryResult = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;

template <class R, class Call>
EntryResult<R> call_on_entry(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return true;
  } else {
    return call();
  }
}

}  // namespace detail

template <class Fn>
auto Supervisor::with_entry(std::string_view uuid, Fn&& fn) {
  using R = std::invoke_result_t<Fn&, ProjectEntry&>;
  std::lock_guard guard(projects_mutex_);
  auto it = projects_.find(std::string(uuid));
  if (it == projects_.end()) return detail::EntryResult<R>{};
  it->second.status_text.forget();
  return detail::call_on_entry<R>([&] { return fn(it->second); });
}

template <class Fn>
auto Supervisor::with_entry(std::string_view uuid, Fn&& fn) const {
  using R = std::invoke_result_t<Fn&, const ProjectEntry&>;
  std::lock_guard guard(projects_mutex_);
  auto it = projects_.find(std::string(uuid));
  if (it == projects_.end()) return detail::EntryResult<R>{};
  return detail::call_on_entry<R>([&] { return fn(it->second); });
}

template <class Fn>
void Supervisor::for_each_entry(Fn&& fn) const {
  std::lock_guard guard(projects_mutex_);
  for (const auto& [uuid, entry] : projects_) fn(uuid, entry);
}

template <class Fn>
auto Supervisor::with_entry_among_all(std::string_view uuid, Fn&& fn) {
  using R = std::invoke_result_t<Fn&, ProjectEntry&, const ProjectMap&>;
  std::lock_guard guard(projects_mutex_);
  auto it = projects_.find(std::string(uuid));
  if (it == projects_.end()) return detail::EntryResult<R>{};
  it->second.status_text.forget();
  return detail::call_on_entry<R>([&] { return fn(it->second, std::as_const(projects_)); });
}

}  // namespace kd::manager
