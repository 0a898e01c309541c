// Opening a publish: POST projects/(id)/publish.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/routes/request_frame.hpp"

#include <string_view>

namespace kd::manager {

inline constexpr std::size_t publish_body_limit = 16777216;  // 16 MiB

// Within a publish permit: the body and its file list, the project and its file name, the version the IDE
// last saw, an existing session, the folder check, the scan, the staging folder and free space, then the
// new staging. 201 with `current`, `expiresAt`, `need`, `needBytes` and `stagingId`.
awaitable<Result<PublishReply, ApiError>> publish_open_route(PublishState& state, ApiRequest& request,
                                                             const AuthorizedKey& key, std::string_view project,
                                                             AuditFields& audit);

}  // namespace kd::manager
