// The four steps of an apply (removals, needed folders, pruning, copies), in batches, and the undo of its
// journal.
#include "versions/apply_files.hpp"

#include "kd/directory.hpp"
#include "kd/win/beneath.hpp"
#include "versions/apply_batch.hpp"
#include "versions/last_good_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <variant>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view size_cause = "size";

std::string child_of(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Whether the folder a path lies in is there (a folder, or a link that the walk below then refuses).
bool parent_folder_present(const FolderWriter& writer, const std::string& path) {
  const fs::path parent = writer.full_path(path).parent_path();
  struct stat st {};
  return ::lstat(parent.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

// 1. A removal-listed file: saved and journaled now, deleted with its batch; skipped when it or its folder is
// already gone.
Result<void, ErrorText> remove_planned(const std::string& path, FolderWriter& writer, const UndoFolder& undo,
                                       ApplyJournal& journal, ApplyBatch& batch) {
  if (!parent_folder_present(writer, path)) return {};
  KD_TRY(HeldParents held, writer.hold_parent_folders(path));
  KD_TRY(TargetKind kind, writer.inspect_target(held, path));
  if (kind == TargetKind::absent) return {};
  KD_TRY(SavedCopy copy, writer.save_copy(undo, held, path));
  KD_CHECK(journal.stage(undo::Removed{path, copy.path}));
  return batch.add([&writer, path]() -> Result<void, ErrorText> {
    KD_TRY(HeldParents again, writer.hold_parent_folders(path));
    return writer.remove_file(again, path);
  }, copy.size);
}

// 2. Every folder that a planned file lies in, relative to the project folder.
std::set<std::string> needed_folders(const ApplyPlan& plan) {
  std::set<std::string> needed;
  for (const PlannedFile& file : plan.copies)
    for (std::size_t slash = file.target.find('/'); slash != std::string::npos; slash = file.target.find('/', slash + 1))
      needed.insert(file.target.substr(0, slash));
  return needed;
}

// 3. Empty folders below `folder` that no planned file needs are deleted, deepest first; every error is
// ignored and nothing is journaled.
void prune_unneeded_folders(int folder, const std::string& folder_path, const std::set<std::string>& needed,
                            unsigned depth) {
  if (depth > prune_depth_limit) return;
  auto names = list_folder_names(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string path = child_of(folder_path, name);
    // A mount point is not opened (and so not pruned): the open refuses to cross it.
    if (auto sub = kd::win::open_folder_below(folder, name)) prune_unneeded_folders(sub->get(), path, needed, depth + 1);
    if (needed.count(path) == 0) (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

void prune_asset_folders(const ApplyPlan& plan, FolderWriter& writer) {
  const std::set<std::string> needed = needed_folders(plan);
  for (std::string_view asset : last_good_asset_folders) {
    const std::string name(asset);
    struct stat st {};
    if (::fstatat(writer.root(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto folder = kd::win::open_folder_below(writer.root(), name))
      prune_unneeded_folders(folder->get(), name, needed, 0);
  }
}

// The staged object of a planned file, opened, at the size the plan says.
Result<UniqueFd, ErrorText> open_planned_source(const ApplyPlan& plan, const PlannedFile& file) {
  const fs::path source_path = plan.objects_dir / file.object;
  KD_TRY(UniqueFd source, open_copy_source(source_path));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return step_error("cannot read", source_path, IoError::last());
  if (static_cast<std::uint64_t>(st.st_size) != file.size) return step_error("the uploaded file changed", source_path, size_cause);
  return source;
}

// The step that puts a planned file in place through a temporary file, making the folders it needs first
// (their lines are in the journal already).
ApplyBatch::Step place_step(const ApplyPlan& plan, const PlannedFile& file, FolderWriter& writer) {
  return [&plan, &file, &writer]() -> Result<void, ErrorText> {
    KD_TRY(UniqueFd source, open_planned_source(plan, file));
    ApplyJournal journaled_already;
    KD_TRY(HeldParents held, writer.ensure_parent_folders(file.target, journaled_already));
    return writer.copy_via_temp(source.get(), held, file.target);
  };
}

// The project file keeps its identity: saved and journaled now, rewritten in place with its batch; created
// when missing.
Result<void, ErrorText> place_project_file(const ApplyPlan& plan, const PlannedFile& file, const HeldParents& held,
                                           FolderWriter& writer, const UndoFolder& undo, ApplyJournal& journal,
                                           ApplyBatch& batch) {
  auto target = writer.open_single_link(held);
  if (!target) {
    if (!target.error().is_not_found()) return step_error("refusing to write", writer.full_path(file.target), target.error());
    KD_CHECK(journal.stage(undo::Created{file.target}));
    return batch.add(place_step(plan, file, writer), 0);
  }
  if (::lseek(target->get(), 0, SEEK_SET) < 0) return step_error("cannot read", writer.full_path(file.target), IoError::last());
  KD_TRY(SavedCopy copy, writer.save_open_copy(undo, target->get(), file.target));
  KD_CHECK(journal.stage(undo::Replaced{file.target, copy.path, true}));
  return batch.add([&plan, &file, &writer]() -> Result<void, ErrorText> {
    KD_TRY(UniqueFd source, open_planned_source(plan, file));
    KD_TRY(HeldParents again, writer.hold_parent_folders(file.target));
    auto target = writer.open_single_link(again);
    if (!target) {
      if (!target.error().is_not_found()) return step_error("refusing to write", writer.full_path(file.target), target.error());
      return writer.copy_via_temp(source.get(), again, file.target);
    }
    return writer.overwrite_in_place(target->get(), source.get(), file.target);
  }, copy.size);
}

// 4. One planned file from the objects folder: its old content saved and its lines staged now (a missing
// folder on its way journaled once for the batch), the file put in place with its batch.
Result<void, ErrorText> place_planned(const ApplyPlan& plan, const PlannedFile& file, FolderWriter& writer,
                                      const UndoFolder& undo, ApplyJournal& journal, ApplyBatch& batch) {
  KD_CHECK(open_planned_source(plan, file));
  KD_TRY(FoundParents parents, writer.find_parent_folders(file.target, batch.folders_to_make()));
  if (!parents.missing.empty()) {
    for (const std::string& folder : parents.missing)
      if (batch.folders_to_make().insert(folder).second)
        KD_CHECK(journal.stage(undo::CreatedDir{writer.full_path(folder).native()}));
    KD_CHECK(journal.stage(undo::Created{file.target}));
    return batch.add(place_step(plan, file, writer), 0);
  }
  if (file.is_project_file) return place_project_file(plan, file, parents.held, writer, undo, journal, batch);
  KD_TRY(TargetKind kind, writer.inspect_target(parents.held, file.target));
  if (kind == TargetKind::absent) {
    KD_CHECK(journal.stage(undo::Created{file.target}));
    return batch.add(place_step(plan, file, writer), 0);
  }
  KD_TRY(SavedCopy copy, writer.save_copy(undo, parents.held, file.target));
  KD_CHECK(journal.stage(undo::Replaced{file.target, copy.path, false}));
  return batch.add(place_step(plan, file, writer), copy.size);
}

// The saved copy put back over (or in place of) the target.
Result<void, ErrorText> restore_copy(FolderWriter& writer, const HeldParents& held, const std::string& path,
                                     const std::string& copy, bool in_place) {
  KD_TRY(UniqueFd source, open_copy_source(copy));
  if (in_place) {
    auto target = writer.open_single_link(held);
    if (target) return writer.overwrite_in_place(target->get(), source.get(), path);
    if (!target.error().is_not_found()) return step_error("refusing to write", writer.full_path(path), target.error());
  }
  return writer.copy_via_temp(source.get(), held, path);
}

Result<void, ErrorText> reverse(FolderWriter& writer, const Undo& entry) {
  return std::visit(
      UndoVisit{[&](const undo::CreatedDir& e) -> Result<void, ErrorText> {
                 const std::string& root = writer.root_path().native();
                 if (e.folder.size() > root.size() + 1 && e.folder.compare(0, root.size(), root) == 0 &&
                     e.folder[root.size()] == '/')
                   writer.remove_empty_folder(e.folder.substr(root.size() + 1));
                 return {};
               },
               [&](const undo::Created& e) -> Result<void, ErrorText> {
                 // Its folder gone, the file is gone too: an earlier undo of the same journal that failed
                 // later on (the start-up undo runs the whole journal again) removed both.
                 if (!parent_folder_present(writer, e.path)) return {};
                 KD_TRY(HeldParents held, writer.hold_parent_folders(e.path));
                 writer.remove_apply_temps(held);
                 return writer.remove_file(held, e.path);
               },
               [&](const undo::Replaced& e) -> Result<void, ErrorText> {
                 KD_TRY(HeldParents held, writer.hold_parent_folders(e.path));
                 writer.remove_apply_temps(held);
                 return restore_copy(writer, held, e.path, e.copy, e.in_place);
               },
               [&](const undo::Removed& e) -> Result<void, ErrorText> {
                 ApplyJournal throwaway;
                 KD_TRY(HeldParents held, writer.ensure_parent_folders(e.path, throwaway));
                 writer.remove_apply_temps(held);
                 return restore_copy(writer, held, e.path, e.copy, false);
               }},
      entry);
}

}  // namespace

Result<void, ErrorText> apply_files(const ApplyPlan& plan, FolderWriter& writer, const UndoFolder& undo,
                                    ApplyJournal& journal, const std::function<void()>& after_lines) {
  ApplyBatch batch(undo, journal, after_lines);
  // Every removal is done before the folders are pruned and before the copies look at their targets.
  for (const std::string& path : plan.removals) KD_CHECK(remove_planned(path, writer, undo, journal, batch));
  KD_CHECK(batch.run());
  prune_asset_folders(plan, writer);
  for (const PlannedFile& file : plan.copies) KD_CHECK(place_planned(plan, file, writer, undo, journal, batch));
  return batch.run();
}

Result<void, ErrorText> undo_apply(FolderWriter& writer, const std::vector<Undo>& entries) {
  std::optional<ErrorText> first;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    auto reversed = reverse(writer, *entry);
    if (!reversed && !first) first = std::move(reversed).error();
  }
  if (first) return std::move(*first);
  return writer.flush_to_disk();
}

}  // namespace kd::manager
