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
inline constexpr std::string_view earlier_apply_undone_text =
    "an earlier publish of this project that could not be undone was undone now; this one must be published again";

// What tests hook into: after a failed apply_files, before its undo; each time a batch's journal lines are
// on disk, before its steps.
struct ApplyHooks {
  std::function<void()> before_undo;
  std::function<void()> after_lines;
};

// What the project folder holds after an apply that failed.
enum class FolderAfterFailure {
  previous,        // the previous files: nothing was changed, or the undo put them back
  partly_applied,  // the undo failed too (or nobody knows how far the copy got): the apply folder stays for the
                   // next undo, and the folder must not be run until then
  earlier_undone,  // an apply folder an earlier publish left was undone first: the previous files are back, but
                   // this apply, planned against the folder before that undo, changed nothing and must be
                   // published again
};

// The failure of an apply: its text for the log, and what the project folder holds.
class ApplyError {
 public:
  ApplyError() = default;
  static ApplyError of(std::string text, FolderAfterFailure folder) {
    ApplyError e;
    e.text_ = std::move(text);
    e.folder_ = folder;
    return e;
  }
  const std::string& text() const { return text_; }
  FolderAfterFailure folder() const { return folder_; }
  bool previous_files_back() const { return folder_ != FolderAfterFailure::partly_applied; }

 private:
  std::string text_;
  FolderAfterFailure folder_ = FolderAfterFailure::previous;
};

// The compact apply.json of the plan, its keys in byte order: newKdpSha, prevSeq, projectDir, root,
// rootId, uuid.
Result<std::string, ErrorText> apply_record_text(const ApplyPlan& plan);

// Success leaves the apply folder in place and everything written flushed to disk, for the apply job to
// remove once the new version record is written. A failure that was undone removes the apply folder and
// returns the apply's text; a failed undo keeps it and returns both texts. An apply folder that an earlier
// apply left is undone first, as at start-up; the apply goes on only when nothing of it had reached the
// project folder.
Result<void, ApplyError> apply_with_journal(const ApplyPlan& plan, const ApplyHooks& hooks = {});

// Removes an apply folder with everything in it, its journal first, flushing its parent; errors are ignored.
void remove_apply_folder(const std::filesystem::path& apply_dir);

}  // namespace kd::manager
