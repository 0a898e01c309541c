// The routes of the server description, the project list and a project's log, and the lookup of the
// project a route names.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/routes/request_frame.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kd::manager {

// The log target of the project log route and of the apply and rollback jobs.
inline constexpr std::string_view apply_target = "kelvando_manager::publish::apply";

inline constexpr std::size_t log_line_max_chars = 4096;

struct PublishTarget {
  std::filesystem::path folder;
  std::string folder_name;
};

// The registered project with publishing allowed: project_not_found, or forbidden with its message.
Result<PublishTarget, ApiError> resolve_publish_target(Supervisor& supervisor, std::string_view project_id);

nlohmann::json publish_capabilities_json();

Result<PublishReply, ApiError> server_route(const PublishState& state, const AuthorizedKey& key);
awaitable<Result<PublishReply, ApiError>> projects_route(PublishState& state, const AuthorizedKey& key);
awaitable<Result<PublishReply, ApiError>> logs_route(PublishState& state, std::string_view project_id, unsigned lines);

}  // namespace kd::manager
