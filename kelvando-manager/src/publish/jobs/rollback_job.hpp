// The rollback of a project to its last good copy through the publish API, the task that runs it apart
// from the request that asked for it, and its route.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/routes/request_frame.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kd::manager {

struct PublishState;

inline constexpr std::string_view already_runs_previous_text = "The server already runs the previous version";

// What the rollback route hands to the job.
struct RollbackRequest {
  std::string project;
  std::uint64_t base_seq = 0;
  bool force = false;
};

// The reply of a successful rollback: `previous`, `project` and `version`.
using RollbackOutcome = Result<nlohmann::json, ApiError>;

// The project switched to run from its last good copy, a rollback record of the key, and a restart of a
// Runtime that runs; under the Supervisor's command lock from the project check on to the reply.
awaitable<RollbackOutcome> rollback_task(std::shared_ptr<PublishState> state, AuthorizedKey key, RollbackRequest request);

// Spawns rollback_task on its own and awaits its result: a request dropped meanwhile leaves the task running
// to its end. A task that ended without a result: internal.
awaitable<RollbackOutcome> spawn_rollback_task(std::shared_ptr<PublishState> state, AuthorizedKey key,
                                               RollbackRequest request);

// POST projects/(id)/rollback: the body {baseSeq, force} (empty refused), then the job; every project check
// is the job's.
awaitable<Result<PublishReply, ApiError>> rollback_route(PublishState& state, ApiRequest& request,
                                                         const AuthorizedKey& key, std::string_view project,
                                                         AuditFields& audit);

}  // namespace kd::manager
