// The batches of an apply: copies flushed, then lines, then steps.
#include "versions/apply_batch.hpp"

#include <utility>

namespace kd::manager {

Result<void, ErrorText> ApplyBatch::add(Step step, std::uint64_t copy_bytes) {
  steps_.push_back(std::move(step));
  copy_bytes_ += copy_bytes;
  copies_ = copies_ || copy_bytes > 0;
  if (steps_.size() >= apply_batch_steps || copy_bytes_ >= apply_batch_copy_bytes) return run();
  return {};
}

Result<void, ErrorText> ApplyBatch::run() {
  std::vector<Step> steps = std::move(steps_);
  steps_.clear();
  folders_.clear();
  copy_bytes_ = 0;
  const bool copies = std::exchange(copies_, false);
  if (steps.empty() && !journal_.has_staged()) return {};
  // Every copy a line names is on disk, with its name, before the line.
  if (copies) {
    if (auto flushed = flush_saved_copies(undo_); !flushed) {
      journal_.drop_staged();
      return flushed;
    }
  }
  KD_CHECK(journal_.write_staged());
  if (after_lines_) after_lines_();
  for (const Step& step : steps) KD_CHECK(step());
  return {};
}

}  // namespace kd::manager
