// The last good save of an apply: the decision, the early copy and its check after the stop.
#include "publish/jobs/apply_last_good.hpp"

#include "kd/time_text.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good.hpp"
#include "versions/record_writers.hpp"

namespace kd::manager {

// Decides whether the build in the project folder must be kept as the last good copy, and makes
// that copy in two phases. The inputs are read once for an early build and again after the stop.
// Each phase runs the same decision on its own inputs, and the early copy counts only if both
// decisions agree.
LastGoodInputs read_last_good_inputs(const ProjectStateDir& state_dir, ProjectStatus status) {
  LastGoodInputs inputs{std::move(status), std::nullopt, std::nullopt};
  if (auto record = read_version_record_locked(state_dir)) inputs.version_seq = record->content_sequence();
  inputs.last_good_seq = read_last_good_record(state_dir);
  return inputs;
}

std::optional<DueCopy> last_good_due(const PublishTarget& target, const LastGoodInputs& inputs) {
  auto build = read_folder_build(target.folder, target.folder_name);
  if (!build || !build->current) return std::nullopt;
  const ProjectStatus& status = inputs.status;
  // A reported hash that differs means the folder holds something other than what runs, so copying
  // it would save the wrong version.
  if (status.running && status.running->sha256 != build->kdp_sha256) return std::nullopt;
  if (status.last_good) {
    // Sequences outrank hashes: 7 against 5 makes a copy due even when both hashes are equal, and
    // 7 against 7 does not. The hash decides only when either sequence is absent.
    if (inputs.version_seq && inputs.last_good_seq) {
      if (*inputs.version_seq == *inputs.last_good_seq) return std::nullopt;
    } else if (status.last_good->sha256 == build->kdp_sha256) {
      return std::nullopt;
    }
  }
  return DueCopy{build->kdp_sha256, inputs.version_seq};
}

Result<std::optional<EarlyCopy>, std::string> build_early_last_good(const PublishTarget& target,
                                                                    const ProjectStateDir& state_dir,
                                                                    const LastGoodInputs& inputs) {
  auto due = last_good_due(target, inputs);
  if (!due) return std::optional<EarlyCopy>();
  auto built = build_last_good(target.folder, target.folder_name, due->sha256, due->seq, state_dir, unix_millis_now());
  if (!built) return built.error().text();
  return std::optional<EarlyCopy>(EarlyCopy{std::move(*due), std::move(*built)});
}

LastGoodSave save_last_good_if_due(const PublishTarget& target, const ProjectStateDir& state_dir,
                                   const LastGoodInputs& inputs, std::optional<EarlyCopy> early) {
  auto due = last_good_due(target, inputs);
  // Equal decisions alone are not enough, since files may have changed after the early copy was
  // taken.
  if (early && due && early->due == *due &&
      early->built.taken.still_in(target.folder, target.folder_name, state_dir.last_good_temp() / target.folder_name)) {
    auto placed = put_last_good_in_place(state_dir, early->built);
    if (!placed) return placed.error().text();
    return *placed;
  }
  // Not the copy due now, or the folder changed since: the copy is taken now, as if none had been built.
  if (early) discard_built_last_good(state_dir);
  // Checked after the discard, so an early copy that is no longer due does not stay behind.
  if (!due) return {};
  auto built = build_last_good(target.folder, target.folder_name, due->sha256, due->seq, state_dir, unix_millis_now());
  if (!built) return built.error().text();
  auto placed = put_last_good_in_place(state_dir, *built);
  if (!placed) return placed.error().text();
  return *placed;
}

}  // namespace kd::manager
