// The last good save of an apply: whether a copy of the running version is due, the copy built while the
// Runtime still runs, and the save after the stop, which puts that copy in place only when it is the copy
// due then and the folder still holds what it took.
#pragma once

#include "kd/result.hpp"
#include "publish/routes/routes.hpp"
#include "supervisor/project_status.hpp"
#include "versions/last_good_copy.hpp"
#include "versions/project_state_dir.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kd::manager {

// What the decision reads: the project's status and the two seqs, read together.
struct LastGoodInputs {
  ProjectStatus status;
  std::optional<std::uint64_t> version_seq;    // the version record's contentSeq, else its seq
  std::optional<std::uint64_t> last_good_seq;  // the seq of last-good.json
};

// The version record (under its lock) and last-good.json, beside a status just read.
LastGoodInputs read_last_good_inputs(const ProjectStateDir& state_dir, ProjectStatus status);

// A copy that is due: the folder's build and the seq to record.
struct DueCopy {
  std::string sha256;
  std::optional<std::uint64_t> seq;
  bool operator==(const DueCopy&) const = default;
};

// Blocking. Whether the folder's build is to be saved as the last good version before the apply: its build
// complete, the build the Runtime reported loading (when it reported one), and the lastGood block and the
// seqs telling that the copy holds another version.
std::optional<DueCopy> last_good_due(const PublishTarget& target, const LastGoodInputs& inputs);

// A copy built in last-good.tmp while the Runtime still ran, and the decision it was built for.
struct EarlyCopy {
  DueCopy due;
  BuiltLastGood built;
};

// Blocking. The decision on inputs read while the Runtime runs and, when a copy is due, the copy built (not
// in place yet); none when nothing is due; a failure text of the copy.
Result<std::optional<EarlyCopy>, std::string> build_early_last_good(const PublishTarget& target,
                                                                    const ProjectStateDir& state_dir,
                                                                    const LastGoodInputs& inputs);

// What the save decided: nothing saved, the new lastGood block, or the failure text.
using LastGoodSave = std::variant<std::monostate, LastGoodInfo, std::string>;

// Blocking. The save on inputs read after the stop. A copy built early goes in place when it was built for
// the copy due now and the folder still holds what it took; else it is dropped, and a due copy is taken now.
// A copy put in place leaves the previous one as last-good.old, for the job to remove once the Runtime is on
// its way again.
LastGoodSave save_last_good_if_due(const PublishTarget& target, const ProjectStateDir& state_dir,
                                   const LastGoodInputs& inputs, std::optional<EarlyCopy> early);

}  // namespace kd::manager
