// The Supervisor's registry operations: registering projects, queueing commands, status reads and updates,
// saving projects.json and handing running projects to the browser feed.
#include "supervisor/supervisor.hpp"

#include "kd/log.hpp"
#include "kd/text.hpp"
#include "kd/time_text.hpp"
#include "versions/record_writers.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good.hpp"
#include "supervisor/project_task.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace kd::manager {

namespace {

constexpr std::string_view no_such_project = "No such project";

std::int64_t now_ms() { return static_cast<std::int64_t>(unix_millis_now()); }

// What of a status the browser feed shows: the run of a running project with a process (its "run" text),
// none otherwise. A change that leaves it as it was leaves the feed as it was.
std::optional<std::pair<std::uint32_t, std::int64_t>> feed_run_of(const ProjectStatus& status) {
  // Both conditions must hold, so a project that is running but has no pid yet is left out until
  // `set_pid` supplies one.
  if (status.state != RunState::running || !status.pid) return std::nullopt;
  // The start time is part of the pair so that a new run which happens to get the same pid as the
  // last one still counts as a different run.
  return std::pair{*status.pid, status.since_ms};
}

// The project task, and the close of its queue when it ends: later sends then fail as closed.
awaitable<void> run_task_then_close(awaitable<void> body, std::shared_ptr<CommandChannel> queue) {
  struct CloseOnExit {
    std::shared_ptr<CommandChannel> queue;
    // A destructor does the close so that it also happens when the body throws or the coroutine is
    // destroyed while suspended, not just on a normal end.
    ~CloseOnExit() { queue->close(); }
  } close_on_exit{std::move(queue)};
  co_await std::move(body);
}

}  // namespace

std::shared_ptr<Supervisor> Supervisor::create(SupervisorConfig config, asio::any_io_executor tasks,
                                               ProjectTaskBody body) {
  if (!body) body = run_project_task;
  // The constructor is private, which `std::make_shared` could not call. Shared ownership is
  // required, because `start_project_task` calls `shared_from_this()`.
  return std::shared_ptr<Supervisor>(new Supervisor(std::move(config), std::move(tasks), std::move(body)));
}

Supervisor::Supervisor(SupervisorConfig config, asio::any_io_executor tasks, ProjectTaskBody body)
    : config_(std::move(config)), tasks_(std::move(tasks)), body_(std::move(body)) {}

// Builds the first status from the saved record and the project's state folder, spawns the task,
// then puts the entry in the map. The folder reads come before the lock is taken, so they do not
// hold up other users of the map.
ProjectStatus Supervisor::start_project_task(Registered registered, const std::optional<CheckedProject>& check) {
  CommandQueue queue = make_command_queue();

  ProjectStatus status;
  status.uuid = registered.uuid;
  status.name = folder_project_name(registered.folder);
  status.folder = utf8_lossy(registered.folder);
  status.since_ms = now_ms();
  const ProjectStateDir state_dir = this->state_dir(registered.uuid);
  if (auto last_good = load_last_good_info(state_dir)) status.last_good = last_good->info;
  status.published = publish_info_for_status(state_dir);
  status.auto_start = registered.auto_start;
  status.run_from = registered.run_from;
  status.publish = registered.publish;
  status.state = RunState::stopped;
  status.update = UpdateState::none;
  if (check) apply_project_info(status, *check);

  // The receiver is passed twice: the body reads commands from it, and the wrapper closes it when
  // the body ends. The body also gets a shared pointer to this Supervisor, which keeps it alive
  // for as long as the body holds it.
  TaskHandle task =
      spawn_task(tasks_, run_task_then_close(body_(registered.uuid, shared_from_this(), queue.receiver), queue.receiver));

  ProjectEntry entry;
  // Copied, not moved, because `status` is still needed below as the map key, for the broadcast
  // and as the return value.
  entry.status = status;
  entry.registered = std::move(registered);
  entry.commands = std::move(queue.sender);
  entry.log = std::make_shared<ProjectLog>(project_log_capacity);
  entry.task = std::move(task);

  ProjectEntry replaced;
  {
    std::lock_guard guard(projects_mutex_);
    auto [it, inserted] = projects_.try_emplace(status.uuid);
    // With a duplicate id the old entry is moved out first; the assignment below would otherwise
    // destroy its queue and task handle while the lock is held.
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  // The replaced entry goes here, outside the lock: its queue closes and its task ends.
  replaced = ProjectEntry{};
  broadcast(status);
  return status;
}

bool Supervisor::send_project_command(std::string_view uuid, ProjectCommand command) {
  CommandSender sender;
  {
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(std::string(uuid));
    if (it == projects_.end()) return false;
    // The sender is copied so that the send itself runs without the map's lock.
    sender = it->second.commands;
  }
  switch (sender.try_send(std::move(command))) {
    case CommandSender::TrySend::queued: return true;
    // The entry can still be in the map after its task has ended and closed the queue; the caller
    // gets the same answer as for an unknown project.
    case CommandSender::TrySend::closed: return false;
    case CommandSender::TrySend::full:
      kd::log::warn(supervisor_target, "The project's command queue is full; a command was dropped",
                    {kd::log::display("project", std::string(uuid))});
      return false;
  }
  return false;
}

Result<ProjectStatus, ControlError> Supervisor::project_status(std::string_view uuid) const {
  std::lock_guard guard(projects_mutex_);
  auto it = projects_.find(std::string(uuid));
  if (it == projects_.end()) return ControlError::of(control::ErrorCode::not_found, std::string(no_such_project));
  return it->second.status;
}

std::vector<ProjectStatus> Supervisor::all_statuses() const {
  std::lock_guard guard(projects_mutex_);
  std::vector<ProjectStatus> out;
  out.reserve(projects_.size());
  for (const auto& [id, entry] : projects_) out.push_back(entry.status);
  return out;
}

// `change` runs with the map's lock held, and that mutex is not recursive, so it must not call
// back into operations that lock the map.
void Supervisor::update_status(std::string_view uuid, const std::function<void(ProjectEntry&)>& change) {
  ProjectStatus copy;
  bool feed_changed = false;
  {
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(std::string(uuid));
    if (it == projects_.end()) return;
    ProjectEntry& entry = it->second;
    RunState before = entry.status.state;
    const auto feed_before = feed_run_of(entry.status);
    entry.status_text.forget();
    change(entry);
    // The time moves only when the state differs: a new pid within `running` keeps the old start
    // time, while `stopped` to `running` sets a new one.
    if (entry.status.state != before) entry.status.since_ms = now_ms();
    // Recomputed after every change, so a value that `change` itself wrote to `update` is
    // replaced.
    entry.status.update = compute_update_state(entry.status, entry.folder_build_complete);
    // Compared after `since_ms` is settled, since that is half of the pair. For example, going
    // from no pid to pid 40 while running gives a difference, but a changed name does not.
    feed_changed = feed_run_of(entry.status) != feed_before;
    copy = entry.status;
  }
  // Must stay outside the block above, because the refresh takes the map's lock itself.
  if (feed_changed) refresh_browser_feed();
  broadcast(std::move(copy));
}

void Supervisor::set_pid(std::string_view uuid, std::optional<std::uint32_t> pid) {
  update_status(uuid, [&](ProjectEntry& e) { e.status.pid = pid; });
}

void Supervisor::set_publish_allowed(std::string_view uuid, bool allowed) {
  update_status(uuid, [&](ProjectEntry& e) { e.status.publish = allowed; });
}

// Works in three steps: change the saved record, write the file, then change the visible status.
// The lock is released between them because `save_projects_file` takes it too, so the project is
// looked up again each time.
Result<void, ControlError> Supervisor::set_run_from(std::string_view uuid, RunFrom run_from) {
  const std::string key(uuid);
  RunFrom old_value;
  {
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(key);
    if (it == projects_.end()) return ControlError::of(control::ErrorCode::not_found, std::string(no_such_project));
    old_value = it->second.registered.run_from;
    it->second.registered.run_from = run_from;
  }
  auto saved = save_projects_file();
  if (!saved) {
    // A failed write puts the old value back in the record. The status needs no undo, as it has
    // not been touched yet.
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(key);
    if (it != projects_.end()) it->second.registered.run_from = old_value;
    return saved.error();
  }
  ProjectStatus copy;
  {
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(key);
    // The project was removed during the write; there is no status left to update, and the call
    // still succeeds.
    if (it == projects_.end()) return {};
    ProjectEntry& entry = it->second;
    entry.status_text.forget();
    entry.status.run_from = run_from;
    entry.status.update = compute_update_state(entry.status, entry.folder_build_complete);
    copy = entry.status;
  }
  broadcast(std::move(copy));  // the browser feed shows runs, which the source of a run does not change
  return {};
}

Result<void, ControlError> Supervisor::save_projects_file() const {
  std::vector<Registered> records;
  {
    std::lock_guard guard(projects_mutex_);
    records.reserve(projects_.size());
    // Records are copied under the lock so that the file is written without it.
    for (const auto& [id, entry] : projects_) records.push_back(entry.registered);
  }
  auto written = write_projects_file(config_.data_dir, records);
  if (!written) return ControlError::of(control::ErrorCode::internal, written.error().to_message());
  return {};
}

void Supervisor::refresh_browser_feed() {
  if (!browser_feed_) return;
  // Each change of a run rewrites the list of every running project: the items are taken as written (the
  // text of an item is made once per run), so that a list costs a copy of its bytes, not a JSON value each.
  std::string text;
  {
    std::lock_guard projects_guard(projects_mutex_);
    std::lock_guard entries_guard(browser_entries_mutex_);
    std::vector<BrowserFeedItemText> items;
    for (const auto& [id, entry] : projects_) {
      const auto run = feed_run_of(entry.status);
      if (!run) continue;
      auto it = browser_entries_.find(id);
      if (it == browser_entries_.end()) continue;
      FeedEntry& feed = it->second;
      // A cached text is reused while the run is the same. With pid 40 started at 1000, a later
      // refresh reuses it; pid 41 or another start time has it written again. An entry just set
      // has no run recorded, so its text is made here.
      if (feed.text_run != run) {
        feed.text = browser_feed_item_json(
            make_browser_feed_item(RunningProject{id, run->first, run->second}, feed.entry, feed.id));
        feed.text_run = run;
      }
      items.push_back(BrowserFeedItemText{feed.id, feed.text});
    }
    text = join_browser_feed(std::move(items));
  }
  // Reached with both locks released, and also when no project qualified, so that the feed learns
  // that the last run is gone.
  browser_feed_->hand_over(std::move(text));
}

void Supervisor::set_browser_entry(std::string_view uuid, std::optional<BrowserEntry> entry) {
  std::lock_guard guard(browser_entries_mutex_);
  // An entry with a mode other than 1 or 2 is handled like no entry and removes what was there.
  // Nothing is sent from here; the change shows at the next `refresh_browser_feed`.
  if (!entry || (entry->mode != 1 && entry->mode != 2))
    browser_entries_.erase(std::string(uuid));
  else
    browser_entries_.insert_or_assign(std::string(uuid), FeedEntry{std::move(*entry), browser_feed_id(uuid)});
}

bool Supervisor::has_project(std::string_view uuid) const {
  std::lock_guard guard(projects_mutex_);
  return projects_.count(std::string(uuid)) != 0;
}

std::size_t Supervisor::project_count() const {
  std::lock_guard guard(projects_mutex_);
  return projects_.size();
}

std::optional<ProjectEntry> Supervisor::take_entry(std::string_view uuid) {
  std::lock_guard guard(projects_mutex_);
  auto it = projects_.find(std::string(uuid));
  if (it == projects_.end()) return std::nullopt;
  // Moved out before the erase, so the caller owns the queue's sender and the task handle and they
  // are not destroyed under the lock. Nothing is broadcast or saved here.
  ProjectEntry taken = std::move(it->second);
  projects_.erase(it);
  return taken;
}

}  // namespace kd::manager
