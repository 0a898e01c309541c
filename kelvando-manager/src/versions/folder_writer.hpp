// FolderWriter: the file operations of an apply and of its undo inside a project folder, all through
// directory descriptors that never follow a link: held parent folders, targets inspected without following
// links, saved copies in the undo folder (flushed together), ".kdpub-<16 hex>.tmp" files renamed over their
// targets, the project file rewritten in place, and everything written flushed to disk at the end.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/unique_fd.hpp"
#include "versions/undo_journal.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view apply_temp_prefix = ".kdpub-";
inline constexpr std::string_view apply_temp_suffix = ".tmp";

// True for ".kdpub-" followed by 16 lower-case hex digits and ".tmp".
bool is_apply_temp_name(std::string_view name);
// 16 lower-case hex digits from 8 random bytes (each 0x07 when the random source fails).
std::string random_name_digits();

// The parent folders of one manifest path, opened and held from the first segment down while a step runs.
struct HeldParents {
  std::vector<UniqueFd> folders;
  int parent = -1;          // the folder that holds the target (the project folder for a top-level name)
  std::string parent_path;  // that folder relative to the project folder ("" for the project folder)
  std::string leaf;         // the target's own name
};

enum class TargetKind { absent, file };

// The undo folder of an apply, held open.
struct UndoFolder {
  UniqueFd fd;
  std::filesystem::path path;
};

// A saved copy in the undo folder: its full path and its size.
struct SavedCopy {
  std::string path;
  std::uint64_t size = 0;
};

// The parent folders of a path as far as they are there: `held` down to the last one present, and
// `missing` the folders (relative to the project folder, outermost first) from the first one that is not
// there, or that a step not done yet is to make, down to the path's own folder.
struct FoundParents {
  HeldParents held;
  std::vector<std::string> missing;
};

// Flushes the saved copies written so far and the undo folder's entries to disk, all in one call:
// "cannot write {undo folder} ({})".
Result<void, ErrorText> flush_saved_copies(const UndoFolder& undo);

class FolderWriter {
 public:
  // `root` is the open project folder (not owned) and `root_path` the path its messages show.
  FolderWriter(int root, std::filesystem::path root_path) : root_(root), root_path_(std::move(root_path)) {}

  const std::filesystem::path& root_path() const { return root_path_; }
  int root() const { return root_; }
  // The project folder joined with a manifest path.
  std::filesystem::path full_path(std::string_view manifest_path) const;

  // Every parent folder below the project folder, opened in turn: "refusing to write through {folder} ({})".
  Result<HeldParents, ErrorText> hold_parent_folders(std::string_view manifest_path) const;
  // The same, creating missing folders (each journaled as CreatedDir right after it was made) and refusing
  // links and files in a folder's place.
  Result<HeldParents, ErrorText> ensure_parent_folders(std::string_view manifest_path, ApplyJournal& journal);
  // The parent folders that are there, held, and those still missing; a link or a file in a folder's place
  // is refused as ensure_parent_folders refuses it. `to_be_made` are folders that count as missing.
  Result<FoundParents, ErrorText> find_parent_folders(std::string_view manifest_path,
                                                      const std::set<std::string>& to_be_made) const;
  // Absent (also when a folder on the way is missing) or a file; a link or a folder is refused.
  Result<TargetKind, ErrorText> inspect_target(const HeldParents& held, std::string_view manifest_path) const;
  // Saves the target's current content as a new file of the undo folder (flushed later, with the other copies
  // of its batch, by flush_saved_copies).
  Result<SavedCopy, ErrorText> save_copy(const UndoFolder& undo, const HeldParents& held,
                                         std::string_view manifest_path) const;
  // Saves the content of an open file (the project file, rewritten in place) the same way.
  Result<SavedCopy, ErrorText> save_open_copy(const UndoFolder& undo, int file, std::string_view manifest_path) const;
  // Replaces or creates the target through a temporary file in its folder, renamed over it.
  Result<void, ErrorText> copy_via_temp(int source, const HeldParents& held, std::string_view manifest_path);
  // Rewrites an open file from the source without changing its identity.
  Result<void, ErrorText> overwrite_in_place(int target, int source, std::string_view manifest_path) const;
  // Opens the target for reading and writing when it is a regular file with one name; a missing file is an
  // error of the kind not found.
  Result<UniqueFd, IoError> open_single_link(const HeldParents& held) const;
  // Deletes the target; a file already gone is success.
  Result<void, ErrorText> remove_file(const HeldParents& held, std::string_view manifest_path);
  // Deletes the folder when it is empty; every error is ignored.
  void remove_empty_folder(std::string_view folder_path);
  // Deletes the apply temporary files in the target's folder, once per folder; errors are ignored.
  void remove_apply_temps(const HeldParents& held);

  // Flushes everything written into the project folder to disk (its files, and its folders' entries):
  // "cannot write {project folder} ({})". Files placed through temporary files are not flushed one by one:
  // until this has succeeded, the journal that can take them back stays on disk.
  Result<void, ErrorText> flush_to_disk() const;

 private:
  // Opens and holds each parent folder in turn; `before_open` (parent, name, full path) runs first.
  using ParentStep = std::function<Result<void, ErrorText>(int, const std::string&, const std::filesystem::path&)>;
  Result<HeldParents, ErrorText> walk_parent_folders(std::string_view manifest_path, const ParentStep& before_open) const;
  Result<UniqueFd, ErrorText> create_temp(const HeldParents& held, std::string& name) const;

  int root_;
  std::filesystem::path root_path_;
  std::set<std::string> temps_removed_;
};

// Opens a file to copy from (an object of the staging, a saved copy) as a regular file of one name:
// "cannot read {path} ({})".
Result<UniqueFd, ErrorText> open_copy_source(const std::filesystem::path& path);

// The form of every failure: "{verb} {path} ({cause})".
ErrorText step_error(std::string_view verb, const std::filesystem::path& path, std::string_view cause);
ErrorText step_error(std::string_view verb, const std::filesystem::path& path, const IoError& error);

}  // namespace kd::manager
