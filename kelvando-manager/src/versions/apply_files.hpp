// apply_files: the step of an apply that changes the project folder (removals, pruning of folders nobody
// needs, then the planned files), each destructive step journaled before it, in batches; and undo_apply, its
// reversal.
#pragma once

#include "kd/result.hpp"
#include "versions/apply_plan.hpp"
#include "versions/folder_writer.hpp"
#include "versions/undo_journal.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace kd::manager {

// How deep pruning goes below an asset folder.
inline constexpr unsigned prune_depth_limit = 40;

// Stops at the first failure and returns its text; nothing is undone here. The steps run in batches
// (ApplyBatch); `after_lines` (tests) runs each time a batch's lines are on disk, before its steps.
Result<void, ErrorText> apply_files(const ApplyPlan& plan, FolderWriter& writer, const UndoFolder& undo,
                                    ApplyJournal& journal, const std::function<void()>& after_lines = {});

// Reverses the entries from the last to the first. Every entry is tried; the text of the first that could
// not be reversed is returned. Saved copies are read, never moved. Apply temporary files beside the
// journaled targets are deleted, and what was written is flushed to disk.
Result<void, ErrorText> undo_apply(FolderWriter& writer, const std::vector<Undo>& entries);

}  // namespace kd::manager
