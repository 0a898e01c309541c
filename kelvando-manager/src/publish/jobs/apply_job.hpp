// The apply job of a committed staging: the checks, the stop, the last good save, the journaled apply,
// the publish record and the start; and the task that runs it apart from the request that asked for it.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/key_check.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace kd::manager {

struct PublishState;
class Staging;

// The reply of a successful apply: `previous`, `project` and `version`.
using ApplyOutcome = Result<nlohmann::json, ApiError>;

// Runs under the Supervisor's command lock from its first step to its last. The staging is applying.
awaitable<ApplyOutcome> apply_job(std::shared_ptr<PublishState> state, AuthorizedKey key,
                                  std::shared_ptr<Staging> staging, bool force);

// apply_job, then the staging's state after a failure (open again after staging_incomplete, committed after
// any other); after a success apply_job has removed the staging.
awaitable<ApplyOutcome> run_apply_task(std::shared_ptr<PublishState> state, AuthorizedKey key,
                                       std::shared_ptr<Staging> staging, bool force);

// Spawns run_apply_task on its own and awaits its result: a request dropped meanwhile leaves the task
// running to its end. A task that ended without a result sets the staging back to committed: internal.
awaitable<ApplyOutcome> spawn_apply_task(std::shared_ptr<PublishState> state, AuthorizedKey key,
                                         std::shared_ptr<Staging> staging, bool force);

}  // namespace kd::manager
