// Preparing the apply of a committed staging: the folder and project checks, the sources and the ApplyPlan.
#pragma once

#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "versions/apply_plan.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace kd::manager {

struct PublishState;
class Staging;

// Checks once more, before anything is stopped or written, that the registered folder is still the one
// allowed for publishing, that a project file already in it belongs to the staging's project, and that the
// staging holds an object for every file to be written; then the plan of the apply. Writes nothing; only
// the staging's folder scan is brought up to date. Blocking: the apply job runs it on the blocking pool.
Result<ApplyPlan, ApiError> prepare_apply(PublishState& state, const std::shared_ptr<Staging>& staging,
                                          const std::filesystem::path& folder, const std::string& folder_name);

}  // namespace kd::manager
