// The guard that a project folder is still the one for which publishing was allowed.
#pragma once

#include "kd/result.hpp"
#include "kd/win/links.hpp"
#include "publish/base/api_error.hpp"

#include <filesystem>
#include <string_view>

namespace kd::manager {

class Supervisor;

// Opens the registered folder and compares its identity with the one saved when publishing was allowed:
// the open folder (the caller keeps its descriptor while it works), or forbidden with one message for
// every failure, after a warning in the Manager log.
Result<win::FolderIdentity, ApiError> check_publish_folder(Supervisor& supervisor, std::string_view project,
                                                           const std::filesystem::path& folder);

}  // namespace kd::manager
