// POST pair: an IDE's proof of a pairing code traded for a new IDE key.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/routes/request_frame.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace kd::manager {

// The whole body of a pairing request must arrive within this time of the start of its read.
inline constexpr std::chrono::seconds pair_body_time_limit{10};

// After the router's method, query and pairing limiter checks: the body (64 KiB within 10 s), its rules
// (bad_request, never a wrong attempt), the audit fields keyName, machine, user and, on success, keyId.
awaitable<Result<PublishReply, ApiError>> pair_route(PublishState& state, ApiRequest& request, AuditFields& audit);

}  // namespace kd::manager
