// The apply job of a committed staging and the task that runs it.
#include "publish/jobs/apply_job.hpp"

#include "base/schedule_record.hpp"
#include "kd/log.hpp"
#include "kd/time_text.hpp"
#include "publish/jobs/apply_preparation.hpp"
#include "publish/jobs/job_waits.hpp"
#include "publish/jobs/project_busy.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/routes/routes.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish/routes/status_views.hpp"
#include "runtime/runtime_stop.hpp"
#include "supervisor/partly_applied.hpp"
#include "supervisor/project_command.hpp"
#include "supervisor/supervisor.hpp"
#include "versions/folder_build.hpp"
#include "versions/journaled_apply.hpp"
#include "versions/last_good.hpp"
#include "versions/last_good_copy.hpp"
#include "versions/record_writers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>

namespace kd::manager {

namespace {

using namespace std::chrono_literals;

constexpr auto stop_poll = 100ms;
constexpr auto stop_limit = 30s;
constexpr auto slot_poll = 200ms;
constexpr auto slot_limit = 120s;
constexpr auto restart_poll = 50ms;
constexpr auto restart_limit = 5s;
constexpr std::string_view apply_failed_text =
    "The server could not apply the new version; the previous version was kept (see the Manager log)";
constexpr std::string_view partly_applied_text =
    "The server could not apply the new version, and putting the previous version back failed too: the project "
    "folder holds a partly applied version (see the Manager log)";
constexpr std::string_view publish_again_text =
    "The server first undid an earlier publish that had failed: the project folder has the previous version "
    "again; publish the new version once more";
constexpr std::string_view not_stopped_text = "The project did not stop in time";

// A Runtime whose kill failed may still run, though its project shows the error.
bool may_still_run(const ProjectStatus& status) {
  return status.state == RunState::error && status.message &&
         status.message->starts_with(runtime_not_terminated_text);
}

void queue_start(Supervisor& supervisor, const std::string& uuid) {
  (void)supervisor.send_project_command(uuid, command::Start{false, 0});
}

// Held from the busy check to the end of the apply: the project in the apply set and, from the snapshot
// slot on, in the last good saves. Released once, also when the task is dropped.
class PublishingHold {
 public:
  explicit PublishingHold(Supervisor& supervisor, std::string uuid) : supervisor_(supervisor), uuid_(std::move(uuid)) {}
  PublishingHold(const PublishingHold&) = delete;
  PublishingHold& operator=(const PublishingHold&) = delete;
  ~PublishingHold() { release(); }

  bool take_slot() { return slot_ = supervisor_.last_good_saves().insert(uuid_); }
  void publish() { publishing_ = supervisor_.apply_set().insert(uuid_); }
  void release() {
    if (publishing_) supervisor_.apply_set().erase(uuid_);
    if (slot_) supervisor_.last_good_saves().erase(uuid_);
    publishing_ = slot_ = false;
  }

 private:
  Supervisor& supervisor_;
  std::string uuid_;
  bool slot_ = false;
  bool publishing_ = false;
};

// What the last good save before an apply decided.
using LastGoodSave = std::variant<std::monostate, LastGoodInfo, std::string>;

LastGoodSave save_last_good_if_due(const PublishTarget& target, const ProjectStateDir& state_dir,
                                   const ProjectStatus& status, std::optional<std::uint64_t> version_seq,
                                   std::optional<std::uint64_t> last_good_seq) {
  auto build = read_folder_build(target.folder, target.folder_name);
  if (!build || !build->current) return {};
  if (status.running && status.running->sha256 != build->kdp_sha256) return {};
  if (status.last_good) {
    if (version_seq && last_good_seq) {
      if (*version_seq == *last_good_seq) return {};
    } else if (status.last_good->sha256 == build->kdp_sha256) {
      return {};
    }
  }
  auto taken = snapshot_last_good(target.folder, target.folder_name, build->kdp_sha256, version_seq, state_dir,
                                  unix_millis_now());
  if (!taken) return taken.error().text();
  return *taken;
}

// The failure of the steps from the status read to the apply, logged; what the project folder holds then
// decides the rest. The previous files: the project starts again when it ran. A partly applied version: no
// Start, and the project shows so until an undo has put the previous files back. An earlier publish undone
// first: the previous files are back (the project starts again when it ran), and this apply must be
// published again.
ApiError apply_failed(Supervisor& supervisor, const std::string& uuid, std::string_view text, bool was_running,
                      FolderAfterFailure folder = FolderAfterFailure::previous) {
  kd::log::warn(apply_target, fmt::format("Publish apply failed: {}", text), {kd::log::text("project", uuid)});
  switch (folder) {
    case FolderAfterFailure::partly_applied:
      mark_partly_applied(supervisor, uuid);
      return ApiError::of("apply_failed", std::string(partly_applied_text));
    case FolderAfterFailure::earlier_undone:
      clear_partly_applied(supervisor, uuid);
      if (was_running) queue_start(supervisor, uuid);
      return ApiError::of("apply_failed", std::string(publish_again_text));
    case FolderAfterFailure::previous: break;
  }
  if (was_running) queue_start(supervisor, uuid);
  return ApiError::of("apply_failed", std::string(apply_failed_text));
}

}  // namespace

awaitable<ApplyOutcome> apply_job(std::shared_ptr<PublishState> state_ptr, AuthorizedKey key,
                                  std::shared_ptr<Staging> staging, bool force) {
  PublishState& state = *state_ptr;
  std::shared_ptr<Supervisor> supervisor_ptr = state.supervisor;
  Supervisor& supervisor = *supervisor_ptr;
  const std::string uuid = staging->project();

  auto operation = co_await supervisor.command_lock().lock();
  if (!operation) co_return ApiError::of("internal");
  if (!is_key_active(state, key.key_id)) co_return ApiError::of("key_revoked");
  KD_CO_TRY(PublishTarget target, resolve_publish_target(supervisor, uuid));
  // In the apply set before the busy check: a backup that begins after it sees the apply and stays out.
  PublishingHold hold(supervisor, uuid);
  hold.publish();
  KD_CO_CHECK(ensure_project_not_busy(supervisor, uuid));
  const std::uint64_t base_seq = staging->request().base_seq;
  VersionRecord current = co_await current_version_record(state, uuid);
  if (!force && current.seq != base_seq)
    co_return ApiError::of("version_conflict").with("current", version_record_json(current));

  std::optional<Result<Result<ApplyPlan, ApiError>, BlockingFailure>> prepared;
  {
    // The staging's exclusive hold: no upload or commit of it records meanwhile.
    auto staging_hold = co_await staging->hold();
    prepared = co_await run_blocking(supervisor.blocking(),
                                     [&] { return prepare_apply(state, staging, target.folder, target.folder_name); });
  }
  if (!*prepared) co_return ApiError::of("internal");
  KD_CO_TRY(ApplyPlan plan, std::move(**prepared));

  auto before = supervisor.project_status(uuid);
  if (!before) co_return ApiError::of("project_not_found");
  const bool was_running = is_active(before->state);
  if (was_running) {
    (void)supervisor.send_project_command(uuid, command::Stop{});
    std::optional<ProjectStatus> last;
    const bool stopped = co_await poll_until(stop_poll, stop_limit, [&] {
      auto now = supervisor.project_status(uuid);
      last = now ? std::optional<ProjectStatus>(*now) : std::nullopt;
      return !now || !is_active(now->state);
    });
    if (!stopped) {
      queue_start(supervisor, uuid);
      co_return ApiError::of("project_busy", std::string(not_stopped_text));
    }
    // A Runtime that could not be terminated still runs: nothing may be written under it, and no second
    // one may start beside it.
    if (last && may_still_run(*last)) co_return ApiError::of("project_busy", std::string(not_stopped_text));
  }

  auto status = supervisor.project_status(uuid);
  if (!status) co_return apply_failed(supervisor, uuid, "No such project", was_running);
  const ProjectStateDir state_dir = supervisor.state_dir(uuid);
  std::optional<std::uint64_t> version_seq;
  if (auto record = read_version_record_locked(state_dir)) version_seq = record->content_sequence();
  const std::optional<std::uint64_t> last_good_seq = read_last_good_record(state_dir);

  if (!co_await poll_until(slot_poll, slot_limit, [&] { return hold.take_slot(); }))
    co_return apply_failed(supervisor, uuid, "a backup of the project is still running", was_running);

  if (status->run_from == RunFrom::folder) {
    auto saved = co_await run_blocking(supervisor.blocking(), [&] {
      return save_last_good_if_due(target, state_dir, *status, version_seq, last_good_seq);
    });
    if (!saved) {
      hold.release();
      co_return apply_failed(supervisor, uuid, "cannot back up the current version", was_running);
    }
    if (auto* text = std::get_if<std::string>(&*saved)) {
      hold.release();
      co_return apply_failed(supervisor, uuid, fmt::format("cannot back up the current version: {}", *text),
                             was_running);
    }
    if (auto* info = std::get_if<LastGoodInfo>(&*saved)) {
      kd::log::info(apply_target, "Saved the last good version before publishing",
                    {kd::log::text("project", uuid), kd::log::text("version", info->sha256.substr(0, 8))});
      supervisor.update_status(uuid, [&](ProjectEntry& entry) { entry.status.last_good = *info; });
    }
  }

  auto applied = co_await run_blocking(supervisor.blocking(), [&] { return apply_with_journal(plan); });
  state.hash_cache.forget_project(uuid);
  if (!applied || !*applied) {
    // A copy task that ended without telling may have stopped anywhere: the folder counts as half written.
    const FolderAfterFailure folder = applied ? applied->error().folder() : FolderAfterFailure::partly_applied;
    // Marked while the hold still keeps every start away.
    ApiError failed =
        apply_failed(supervisor, uuid, applied ? applied->error().text() : "the copy task failed", was_running, folder);
    hold.release();
    // This staging was planned against the folder before the earlier publish was undone: a new publish
    // scans the folder again.
    if (folder == FolderAfterFailure::earlier_undone) {
      staging->with_data([](StagingData& d) { d.state = StagingState::committed; });
      (void)remove_staging(state.stagings, staging->staging_id());
    }
    co_return failed;
  }

  if (auto saved = supervisor.set_run_from(uuid, RunFrom::folder); !saved)
    kd::log::warn(apply_target, fmt::format("Cannot save the project registry ({})", saved.error().message()),
                  {kd::log::text("project", uuid)});

  auto build = staging->with_data([](StagingData& d) { return d.build; });
  const std::optional<std::string> note = staging->request().note;
  const std::string kdp_sha = build ? build->kdp_sha256 : std::string();
  auto change = change_version_record(state_dir, InitialRecordValues{kdp_sha, std::nullopt, std::nullopt},
                                      [&](const VersionRecord& previous) -> std::optional<VersionRecord> {
                                        VersionRecord next = next_version_record(previous, PublishKind::publish, kdp_sha);
                                        if (build && !build->built_at.empty()) next.built_at = build->built_at;
                                        next.published_by = KeyRef{key.key_id, key.key_name};
                                        next.note = note;
                                        next.folder_sha256 = kdp_sha;
                                        return next;
                                      });
  if (was_running) queue_start(supervisor, uuid);
  // Only now: the start-up undo reads the apply folder together with the record.
  remove_apply_folder(plan.apply_dir);
  hold.release();
  supervisor.reload_folder_version(uuid);
  if (!change || !change->written) {
    kd::log::warn(apply_target,
                  fmt::format("Cannot write the publish version record ({})",
                              change ? std::string("no record written") : change.error().io().text()),
                  {kd::log::text("project", uuid)});
    co_return ApiError::of("internal");
  }
  kd::log::info(apply_target, "Published a new version",
                {kd::log::text("project", uuid), kd::log::unsigned_number("seq", change->written->seq),
                 kd::log::text("key", key.key_name), kd::log::flag("force", force)});
  staging->with_data([](StagingData& d) { d.state = StagingState::committed; });
  remove_staging(state.stagings, staging->staging_id());

  if (was_running) {
    (void)co_await poll_until(restart_poll, restart_limit, [&] {
      auto now = supervisor.project_status(uuid);
      return !now || now->state != RunState::stopped;
    });
  }
  auto after = supervisor.project_status(uuid);
  if (!after) co_return ApiError::of("internal");
  co_return co_await version_change_reply(state, *after, key.key_id, change->previous, *change->written);
}

awaitable<ApplyOutcome> run_apply_task(std::shared_ptr<PublishState> state, AuthorizedKey key,
                                       std::shared_ptr<Staging> staging, bool force) {
  ApplyOutcome outcome = co_await apply_job(state, key, staging, force);
  // A successful apply has removed the staging itself, before its restart wait.
  if (!outcome) {
    const bool incomplete = outcome.error().code() == "staging_incomplete";
    staging->with_data([&](StagingData& d) { d.state = incomplete ? StagingState::open : StagingState::committed; });
    staging->touch(now_unix_ms());
  }
  co_return outcome;
}

awaitable<ApplyOutcome> spawn_apply_task(std::shared_ptr<PublishState> state, AuthorizedKey key,
                                         std::shared_ptr<Staging> staging, bool force) {
  const asio::any_io_executor executor = state->supervisor->executor();
  awaitable<ApplyOutcome> job = run_apply_task(std::move(state), std::move(key), staging, force);
  std::optional<ApplyOutcome> outcome = co_await run_apart(executor, std::move(job));
  if (outcome) co_return std::move(*outcome);
  staging->with_data([](StagingData& d) { d.state = StagingState::committed; });
  co_return ApiError::of("internal");
}

}  // namespace kd::manager
