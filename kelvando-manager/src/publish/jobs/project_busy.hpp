// The check with which the publish apply and rollback refuse a project that is being backed up or restored.
#pragma once

#include "kd/result.hpp"
#include "publish/base/api_error.hpp"

#include <string_view>

namespace kd::manager {

class Supervisor;

// project_busy, with the code's own text, while a restore lease is held for the project or a backup of it
// runs; the lease map and the running-backup set are each looked at alone, for a short lookup.
Result<void, ApiError> ensure_project_not_busy(Supervisor& supervisor, std::string_view uuid);

}  // namespace kd::manager
