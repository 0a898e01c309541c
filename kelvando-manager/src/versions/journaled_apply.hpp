// apply_with_journal: the blocking step of a publish that changes the project folder: the folder proven
// to be the recorded one, no leftover of an earlier apply, apply.json and an empty journal.jsonl on disk
// before the first change, then apply_files, and undo_apply when it fails.
#pragma once

#include "kd/result.hpp"
#include "versions/apply_plan.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace kd::manager {

inline constexpr std::string_view leftover_apply_text =
    "an earlier interrupted publish of this project could not be undone (see the Manager log)";
inline constexpr std::string_view folder_changed_cause = "the project folder changed";

// What tests hook into: called after a failed apply_files, before its undo.
struct ApplyHooks {
  std::function<void()> before_undo;
};

// The failure of an apply: its text for the log, and whether the project folder holds the previous files
// (nothing was changed, or the undo put them back). When it does not, the apply folder is kept for the
// start-up undo and the folder must not be run: no Start may follow.
class ApplyError {
 public:
  ApplyError() = default;
  static ApplyError of(std::string text, bool previous_files_back) {
    ApplyError e;
    e.text_ = std::move(text);
    e.previous_files_back_ = previous_files_back;
    return e;
  }
  const std::string& text() const { return text_; }
  bool previous_files_back() const { return previous_files_back_; }

 private:
  std::string text_;
  bool previous_files_back_ = true;
};

// The compact apply.json of the plan, its keys in byte order: newKdpSha, prevSeq, projectDir, root,
// rootId, uuid.
Result<std::string, ErrorText> apply_record_text(const ApplyPlan& plan);

// Success leaves the apply folder in place and everything written flushed to disk, for the apply job to
// remove once the new version record is written. A failure that was undone removes the apply folder and
// returns the apply's text; a failed undo keeps it and returns both texts.
Result<void, ApplyError> apply_with_journal(const ApplyPlan& plan, const ApplyHooks& hooks = {});

// Removes an apply folder with everything in it, its journal first, flushing its parent; errors are ignored.
void remove_apply_folder(const std::filesystem::path& apply_dir);

}  // namespace kd::manager
