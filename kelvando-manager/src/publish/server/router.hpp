// The publish API router: the order of checks, the route table and the shared route rules; and one request of
// a connection passed through it to its reply and its audit line.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/request_frame.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace kd::manager {

enum class PublishRoute {
  server,
  pair,
  projects,
  project_logs,
  project_publish,
  project_rollback,
  staging_file,
  staging_commit,
  staging_apply,
  staging_cancel,
};

// What a request head names once it passed the head's checks.
struct RoutedHead {
  PublishRoute route;
  std::vector<std::string_view> segments;  // of the path after the prefix; [1] is the project or staging id
  std::optional<std::string_view> query;   // what follows the first '?' of the target
};

// The checks of the head alone, in their order: origin, prefix, segments, route, method, query and id.
Result<RoutedHead, ApiError> route_request_head(const http::request_header<>& head);

// The head's checks, then the key; then the route's own rules and handler.
awaitable<Result<PublishReply, ApiError>> publish_router(PublishState& state, ApiRequest& request, std::string_view client,
                                                         AuditFields& audit);

inline constexpr std::size_t audit_path_max_chars = 300;

// Passes the request through the router and writes its audit line; never fails. A request that comes with
// its `refusal` (found in its head before routing) is answered and audited with it, and the router never
// sees it. A request whose connection was dropped under it leaves no audit line.
awaitable<HttpReply> publish_connection(ApiRequest& request, PublishState& state, std::string_view client,
                                        std::optional<ApiError> refusal = std::nullopt);

// "KDP_" and hex groups of 8, 4, 4, 4 and 12 digits (either case) joined by '_'.
bool is_project_id(std::string_view text);
// 32 characters of 0-9 and a-f.
bool is_staging_id(std::string_view text);
// 1 to 3 digits without sign or leading zero, at most 500; none gives 200.
std::optional<unsigned> parse_log_lines(std::optional<std::string_view> value);

}  // namespace kd::manager
