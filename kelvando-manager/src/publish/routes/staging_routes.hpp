// The staging routes: upload one file, commit, cancel.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/routes/request_frame.hpp"

#include <optional>
#include <string_view>

namespace kd::manager {

inline constexpr std::size_t commit_body_limit = 65536;
inline constexpr std::size_t audit_file_max_chars = 240;

// PUT staging/(id)/file: exactly one query pair `path`, percent-decoded; application/octet-stream and a
// Content-Length, then the upload.
awaitable<Result<PublishReply, ApiError>> staging_file_route(PublishState& state, ApiRequest& request,
                                                             const AuthorizedKey& key, std::string_view staging_id,
                                                             std::optional<std::string_view> query, AuditFields& audit);

// POST staging/(id)/commit: a committed staging answers its stored reply; an open one is verified.
awaitable<Result<PublishReply, ApiError>> staging_commit_route(PublishState& state, ApiRequest& request,
                                                               const AuthorizedKey& key, std::string_view staging_id);

// DELETE staging/(id): 204.
Result<PublishReply, ApiError> staging_cancel_route(PublishState& state, const AuthorizedKey& key,
                                                    std::string_view staging_id);

}  // namespace kd::manager
