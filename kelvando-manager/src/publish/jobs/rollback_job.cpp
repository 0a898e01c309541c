// The rollback job of the publish API, the task that runs it and its route.
#include "publish/jobs/rollback_job.hpp"

#include "kd/log.hpp"
#include "publish/jobs/apply_preparation.hpp"
#include "publish/jobs/job_waits.hpp"
#include "publish/routes/json_body.hpp"
#include "publish/jobs/project_busy.hpp"
#include "publish/staging/publish_contract.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/routes/routes.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish/routes/status_views.hpp"
#include "supervisor/supervisor.hpp"
#include "versions/last_good.hpp"
#include "versions/record_writers.hpp"

#include <fmt/format.h>

#include <optional>

namespace kd::manager {

namespace {

// What the state folder says of the last good copy: its build, and the content seq it holds.
struct LastGoodState {
  std::optional<LoadedLastGood> copy;
  std::optional<std::uint64_t> seq;
};

// A staging of the project that an apply owns stops a rollback; an open or committed one does not.
bool has_applying_staging(StagingTable& stagings, std::string_view project) {
  std::shared_ptr<Staging> staging = find_project_staging(stagings, project);
  return staging && staging->state() == StagingState::applying;
}

// The copy holds what runs now: by its content seq when last-good.json has one, else by its hash.
bool copy_runs_now(const LastGoodState& last_good, const VersionRecord& current) {
  if (last_good.seq) return *last_good.seq == current.content_sequence();
  return last_good.copy->info.sha256 == current.kdp_sha256;
}

}  // namespace

awaitable<RollbackOutcome> rollback_task(std::shared_ptr<PublishState> state, AuthorizedKey key, RollbackRequest request) {
  Supervisor& supervisor = *state->supervisor;
  const std::string& project = request.project;
  KD_CO_CHECK(resolve_publish_target(supervisor, project));

  // One apply or rollback at a time in the whole Manager, held to the end on every path.
  CommandLock::Guard lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return ApiError::of("internal");

  if (!is_key_active(*state, key.key_id)) co_return ApiError::of("key_revoked");
  KD_CO_CHECK(ensure_project_not_busy(supervisor, project));
  if (has_applying_staging(state->stagings, project)) co_return ApiError::of("project_busy");

  VersionRecord current = co_await current_version_record(*state, project);
  if (!request.force && request.base_seq != current.seq)
    co_return ApiError::of("version_conflict").with("current", version_record_json(current));

  const ProjectStateDir state_dir = supervisor.state_dir(project);
  auto read = co_await run_blocking(supervisor.blocking(), [&] {
    return LastGoodState{load_last_good_info(state_dir), read_last_good_record(state_dir)};
  });
  if (!read) co_return ApiError::of("internal");
  LastGoodState last_good = std::move(*read);
  if (!last_good.copy) co_return ApiError::of("no_rollback");
  if (copy_runs_now(last_good, current)) co_return ApiError::of("no_rollback", std::string(already_runs_previous_text));

  // The record first, then the switch: a stop between the two leaves a rollback record whose switch the
  // next start makes (finish_interrupted_rollbacks), never a project that runs its last good copy under the
  // record of another version. A switch that cannot be saved takes the record back.
  const LastGoodInfo& copy = last_good.copy->info;
  const RollbackVersion version{copy.sha256, copy.built_at, last_good.seq};
  const KeyRef by{key.key_id, key.key_name};
  auto written = co_await run_blocking(supervisor.blocking(), [&] {
    return write_rollback_version_record(state_dir, copy.sha256, by, version);
  });
  if (!written || !*written || !(*written)->written) co_return ApiError::of("internal");
  RecordChange change = std::move(**written);

  if (auto switched = supervisor.set_run_from(project, RunFrom::last_good); !switched) {
    kd::log::warn(apply_target, fmt::format("Publish rollback cannot save the project registry ({})", switched.error().text()),
                  {kd::log::text("project", project)});
    auto taken_back = co_await run_blocking(supervisor.blocking(), [&] {
      return take_back_version_record(state_dir, *change.written, change.previous);
    });
    if (taken_back && !*taken_back) kd::log::warn(record_target, taken_back->error().message(), {kd::log::text("project", project)});
    co_return ApiError::of("internal");
  }
  supervisor.reload_folder_version(project);

  auto status = supervisor.project_status(project);
  if (!status) co_return ApiError::of("internal");
  // The Runtime of an active project restarts from the copy; a stopped project, or one in error, stays so.
  if (is_active(status->state)) (void)supervisor.send_project_command(project, command::Restart{false, 0});

  kd::log::info(apply_target, "Rolled back to the last good version",
                {kd::log::text("project", project), kd::log::unsigned_number("seq", change.written->seq),
                 kd::log::display("key", key.key_name), kd::log::flag("force", request.force)});

  status = supervisor.project_status(project);
  if (!status) co_return ApiError::of("internal");
  co_return co_await version_change_reply(*state, *status, key.key_id, change.previous, *change.written);
}

awaitable<RollbackOutcome> spawn_rollback_task(std::shared_ptr<PublishState> state, AuthorizedKey key,
                                               RollbackRequest request) {
  const asio::any_io_executor executor = state->supervisor->executor();
  awaitable<RollbackOutcome> job = rollback_task(std::move(state), std::move(key), std::move(request));
  std::optional<RollbackOutcome> outcome = co_await run_apart(executor, std::move(job));
  if (!outcome) co_return ApiError::of("internal");
  co_return std::move(*outcome);
}

awaitable<Result<PublishReply, ApiError>> rollback_route(PublishState& state, ApiRequest& request,
                                                         const AuthorizedKey& key, std::string_view project,
                                                         AuditFields& audit) {
  KD_CO_TRY(json::Value body, co_await read_json_body(request, JsonBodyRules{}));
  auto asked = parse_base_seq_force(body);
  if (!asked) co_return ApiError::of("bad_request");
  audit.set("baseSeq", asked->base_seq);
  audit.set("force", asked->force);
  std::shared_ptr<PublishState> shared = state.weak_from_this().lock();
  if (!shared) co_return ApiError::of("internal");
  // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
  RollbackRequest job{std::string(project), asked->base_seq, asked->force};
  KD_CO_TRY(nlohmann::json reply, co_await spawn_rollback_task(std::move(shared), key, std::move(job)));
  co_return PublishReply::json_reply(200, std::move(reply));
}

}  // namespace kd::manager
