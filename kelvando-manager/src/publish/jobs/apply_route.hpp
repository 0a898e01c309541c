// The apply route: POST staging/(id)/apply, which hands a committed staging to the apply job.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/routes/request_frame.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kd::manager {

// POST staging/(id)/apply: the force flag of the body (else the open's), a committed staging set to
// applying, and the apply task spawned on its own and awaited.
awaitable<Result<PublishReply, ApiError>> staging_apply_route(PublishState& state, ApiRequest& request,
                                                              const AuthorizedKey& key, std::string_view staging_id,
                                                              AuditFields& audit);

}  // namespace kd::manager
