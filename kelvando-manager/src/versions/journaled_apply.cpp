// The journaled apply: checks, apply folder, apply.json, journal, apply_files and its undo.
#include "versions/journaled_apply.hpp"

#include "kd/directory.hpp"
#include "kd/fd_write.hpp"
#include "kd/json_write.hpp"
#include "kd/text.hpp"
#include "kd/win/links.hpp"
#include "versions/apply_files.hpp"
#include "versions/startup_undo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

constexpr mode_t apply_file_mode = 0600;
constexpr std::string_view undo_failed_join = "{}; restoring the previous files also failed: {}";

void flush_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// A folder of the Manager's own data folder, opened without following a link at its end (the data folder
// itself may lie behind one).
Result<UniqueFd, IoError> open_own_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return IoError::last();
  return fd;
}

// undo/ and its parents; the apply folder's own entry and undo/ on disk.
Result<UndoFolder, ErrorText> create_undo_folder(const ApplyPlan& plan) {
  std::error_code ec;
  fs::create_directories(plan.undo_dir, ec);
  if (ec) return step_error("cannot create", plan.undo_dir, IoError::from_errno(ec.value()));
  auto undo = open_own_folder(plan.undo_dir);
  if (!undo) return step_error("cannot create", plan.undo_dir, undo.error());
  flush_folder(plan.apply_dir.parent_path());
  flush_folder(plan.apply_dir);
  return UndoFolder{std::move(*undo), plan.undo_dir};
}

Result<void, ErrorText> write_apply_record(const ApplyPlan& plan, int apply_folder) {
  const fs::path path = plan.apply_dir / apply_record_name;
  KD_TRY(std::string text, apply_record_text(plan));
  const std::string name(apply_record_name);
  UniqueFd file(::openat(apply_folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, apply_file_mode));
  if (!file.valid()) return step_error("cannot write", path, IoError::last());
  if (auto written = write_all_to_fd(file.get(), text); !written) return step_error("cannot write", path, written.error());
  if (::fsync(file.get()) != 0 || !file.close()) return step_error("cannot write", path, IoError::last());
  if (::fsync(apply_folder) != 0) return step_error("cannot write", plan.apply_dir, IoError::last());
  return {};
}

Result<ApplyJournal, ErrorText> create_journal(const ApplyPlan& plan, int apply_folder) {
  const fs::path path = plan.apply_dir / apply_journal_name;
  const std::string name(apply_journal_name);
  UniqueFd file(::openat(apply_folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                         apply_file_mode));
  if (!file.valid()) return step_error("cannot write", path, IoError::last());
  if (::fsync(apply_folder) != 0) return step_error("cannot write", plan.apply_dir, IoError::last());
  return ApplyJournal(std::move(file), path);
}

}  // namespace

Result<std::string, ErrorText> apply_record_text(const ApplyPlan& plan) {
  json::Ordered record = json::Ordered::object();
  if (auto sha = new_project_file_sha(plan)) record["newKdpSha"] = *sha;
  else record["newKdpSha"] = nullptr;
  if (plan.prev_seq) record["prevSeq"] = *plan.prev_seq;
  else record["prevSeq"] = nullptr;
  record["projectDir"] = utf8_lossy(plan.project_dir.native());
  record["root"] = utf8_lossy(plan.root.native());
  record["rootId"] = plan.root_id;
  record["uuid"] = plan.uuid;
  return json::to_compact_text(record);
}

void remove_apply_folder(const fs::path& apply_dir) {
  auto parent = Directory::open(apply_dir.parent_path());
  if (!parent) return;
  // The journal goes first, and is gone on disk before anything else: a stop in the middle then leaves
  // apply.json without steps (finished, or nothing to undo), never steps without their apply.json.
  if (auto job = parent->open_folder(apply_dir.filename().native())) {
    const std::string journal(apply_journal_name);
    if (::unlinkat(job->fd(), journal.c_str(), 0) == 0) (void)::fsync(job->fd());
  }
  (void)parent->remove_tree(apply_dir.filename().native());
  (void)::fsync(parent->fd());
}

Result<void, ApplyError> apply_with_journal(const ApplyPlan& plan, const ApplyHooks& hooks) {
  // Steps before the first change: a failure leaves the previous files as they are.
  auto unchanged = [](ErrorText e) { return ApplyError::of(e.text(), FolderAfterFailure::previous); };

  // 1-2. The folder that publishing was allowed for, held open for the whole step.
  auto folder = kd::win::open_folder_with_identity(plan.root);
  if (!folder) return unchanged(step_error("cannot open", plan.root, folder.error()));
  if (folder->identity != plan.root_id || !kd::win::paths_equal(folder->final_path, plan.root))
    return unchanged(step_error("refusing to write", plan.root, folder_changed_cause));

  // 3. An apply folder left behind: its undo is tried once more. One that stays blocks the apply; one that
  // was undone changed the folder this plan was made for.
  struct stat st {};
  if (::lstat(plan.apply_dir.c_str(), &st) == 0) {
    switch (undo_left_apply_folder(plan.apply_dir)) {
      case LeftApplyOutcome::kept:
        return ApplyError::of(std::string(leftover_apply_text), FolderAfterFailure::partly_applied);
      case LeftApplyOutcome::undone:
        return ApplyError::of(std::string(earlier_apply_undone_text), FolderAfterFailure::earlier_undone);
      case LeftApplyOutcome::discarded: break;
    }
  }

  // 4-6. Everything the start-up undo needs is on disk before the first change.
  auto undo = create_undo_folder(plan);
  if (!undo) return unchanged(undo.error());
  auto apply_folder = open_own_folder(plan.apply_dir);
  if (!apply_folder) return unchanged(step_error("cannot create", plan.undo_dir, apply_folder.error()));
  if (auto written = write_apply_record(plan, apply_folder->get()); !written) return unchanged(written.error());
  auto journal = create_journal(plan, apply_folder->get());
  if (!journal) return unchanged(journal.error());

  // 7. The change, all of it on disk before the caller writes the version record.
  FolderWriter writer(folder->handle.get(), plan.root);
  auto applied = apply_files(plan, writer, *undo, *journal, hooks.after_lines);
  if (applied) applied = writer.flush_to_disk();
  journal->close();
  if (applied) return {};

  // 9. Back to the previous files.
  if (hooks.before_undo) hooks.before_undo();
  auto undone = undo_apply(writer, journal->entries());
  if (!undone)
    return ApplyError::of(fmt::format(fmt::runtime(undo_failed_join), applied.error().text(), undone.error().text()),
                          FolderAfterFailure::partly_applied);
  remove_apply_folder(plan.apply_dir);
  return ApplyError::of(applied.error().text(), FolderAfterFailure::previous);
}

}  // namespace kd::manager
