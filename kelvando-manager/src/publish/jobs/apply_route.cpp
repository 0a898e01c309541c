// The apply route of a staging.
#include "publish/jobs/apply_route.hpp"

#include "publish/jobs/apply_job.hpp"
#include "publish/routes/json_body.hpp"
#include "publish/staging/publish_contract.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/staging/staging_table.hpp"

namespace kd::manager {

using Outcome = Result<PublishReply, ApiError>;

// Turns an apply request into a state change of the staging and a separate task, then waits for
// the reply. Once the task is spawned, the staging's state is the task's to settle, so a failure
// returned from it is passed on without touching the state here.
awaitable<Outcome> staging_apply_route(PublishState& state, ApiRequest& request, const AuthorizedKey& key,
                                       std::string_view staging_id, AuditFields& audit) {
  JsonBodyRules rules;
  rules.empty_is_object = true;
  KD_CO_TRY(json::Value body, co_await read_json_body(request, rules));
  auto flag = read_force_flag(body);
  if (!flag) co_return ApiError::of("bad_request");
  if (*flag) audit.set("force", **flag);
  KD_CO_TRY(std::shared_ptr<Staging> staging, find_staging(state.stagings, key.key_id, staging_id));
  const bool force = flag->value_or(staging->request().force);
  // Test and change happen in one with_data call, so of two simultaneous requests one gets
  // staging_not_ready.
  KD_CO_CHECK(staging->with_data([](StagingData& d) -> Result<void, ApiError> {
    if (d.state != StagingState::committed) return ApiError::of("staging_not_ready");
    d.state = StagingState::applying;
    return {};
  }));
  auto shared = state.weak_from_this().lock();
  if (!shared) {
    // No task exists yet to settle the state, so it is put back here; otherwise the staging would
    // stay applying.
    staging->with_data([](StagingData& d) { d.state = StagingState::committed; });
    co_return ApiError::of("internal");
  }
  KD_CO_TRY(nlohmann::json reply, co_await spawn_apply_task(std::move(shared), key, staging, force));
  audit.set("project", staging->project());
  audit.set("force", force);
  const nlohmann::json* seq = nullptr;
  if (auto version = reply.find("version"); version != reply.end() && version->is_object())
    if (auto s = version->find("seq"); s != version->end()) seq = &*s;
  // The pointer leads into reply, so it must be read before reply is moved out below.
  audit.set("seq", seq ? *seq : nlohmann::json(nullptr));
  co_return PublishReply::json_reply(200, std::move(reply));
}

}  // namespace kd::manager
