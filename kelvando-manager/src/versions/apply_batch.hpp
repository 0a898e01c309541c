// ApplyBatch: the steps of an apply gathered so that the saved copies of a batch reach the disk together,
// then its journal lines in one write and one flush, and only then are its steps done, in order.
#pragma once

#include "kd/result.hpp"
#include "versions/folder_writer.hpp"
#include "versions/undo_journal.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kd::manager {

// A batch is done once it holds this many steps or this many bytes of saved copies.
inline constexpr std::size_t apply_batch_steps = 256;
inline constexpr std::uint64_t apply_batch_copy_bytes = 64ull << 20;

// A stop at any moment leaves at most the lines of one batch whose steps were not done, or not all of
// them: the undo of such a line finds the old file in place (or no new one) and puts back what is there
// already, so a line counts as done whether its step ran or not.
class ApplyBatch {
 public:
  using Step = std::function<Result<void, ErrorText>()>;

  // `after_lines` (tests) runs each time a batch's lines are on disk, before its steps.
  ApplyBatch(const UndoFolder& undo, ApplyJournal& journal, std::function<void()> after_lines = {})
      : undo_(undo), journal_(journal), after_lines_(std::move(after_lines)) {}
  ApplyBatch(const ApplyBatch&) = delete;
  ApplyBatch& operator=(const ApplyBatch&) = delete;
  ~ApplyBatch() { journal_.drop_staged(); }

  // A step whose journal lines are staged and whose saved copy (`copy_bytes`, 0 without one) is written but
  // not flushed; the batch is done when it is full.
  Result<void, ErrorText> add(Step step, std::uint64_t copy_bytes);
  // Flushes the copies, writes and flushes the lines, then does the steps gathered so far; the first
  // failure ends it.
  Result<void, ErrorText> run();

  // The folders (relative to the project folder) that steps of this batch will make: journaled once, made
  // by the first step that needs them.
  std::set<std::string>& folders_to_make() { return folders_; }

 private:
  const UndoFolder& undo_;
  ApplyJournal& journal_;
  std::function<void()> after_lines_;
  std::vector<Step> steps_;
  std::uint64_t copy_bytes_ = 0;
  bool copies_ = false;
  std::set<std::string> folders_;
};

}  // namespace kd::manager
