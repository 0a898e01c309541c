// The commit verification of a staging: the folder checked again, unchanged files re-checked, needed
// contents copied from the folder, completeness, the project file and the build record, then what an
// apply will write and remove, and the commit summary.
#pragma once

#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/routes.hpp"
#include "versions/record.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>

namespace kd::manager {

class Staging;
struct PublishState;

inline constexpr std::size_t commit_list_max = 1000;
inline constexpr std::uint64_t build_screens_max = 50000;

// Blocking; the caller holds the staging's exclusive hold. On success the staging is committed and holds
// the write list, the remove list, the verified build and the summary it answers.
Result<nlohmann::json, ApiError> verify_staging(PublishState& state, const std::shared_ptr<Staging>& staging,
                                                const PublishTarget& target, const VersionRecord& current);

}  // namespace kd::manager
