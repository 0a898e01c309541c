// A folder opened without following a link, and the reads, writes and deletions that root makes by name
// inside it: the Database's folders belong to the kelvando-database user, who could put a link where root
// is about to write, so nothing in them is reached through a path.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager::database {

// The owner and mode a created or secured entry gets.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};

class OwnedFolder {
 public:
  // Opens a folder; a link at its end fails (ELOOP).
  static Result<OwnedFolder, IoError> open(const std::filesystem::path& path);
  // Creates the folder if missing (its parents too), then opens it as open() does.
  static Result<OwnedFolder, IoError> create(const std::filesystem::path& path, mode_t mode);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Whether an entry of that name exists (a link counts, without being followed).
  Result<bool, IoError> contains(std::string_view name) const;
  Result<OwnedFolder, IoError> open_child(std::string_view name) const;
  // Creates the child folder when missing and opens it.
  Result<OwnedFolder, IoError> create_child(std::string_view name, mode_t mode) const;
  // The bytes of a regular file; none when it does not exist; a link or another kind of file is an error.
  Result<std::optional<std::string>, IoError> read_file(std::string_view name) const;
  // Replaces a file through a temporary file in the same folder, with its owner and mode set first.
  Result<void, IoError> write_file(std::string_view name, std::string_view content, const Ownership& owner) const;
  // Creates a new file (it must not exist) with this content.
  Result<void, IoError> create_file(std::string_view name, std::string_view content, const Ownership& owner) const;
  // Removes a file; a missing one is no error.
  Result<void, IoError> remove_file(std::string_view name) const;
  // Removes a child folder and everything in it, without following any link; a missing one is no error.
  // Mount points inside it (another file system, or a bind mount of this one) are neither entered nor
  // removed: their paths are the result, sorted, and the folders above them stay.
  Result<std::vector<std::filesystem::path>, IoError> remove_tree(std::string_view name) const;
  // Sets the folder's own owner and mode.
  Result<void, IoError> secure(const Ownership& owner) const;

 private:
  OwnedFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Removes a folder and everything in it through folder descriptors; a missing folder is no error, a link
// at its end is refused (ELOOP). The result is the mount points that were left alone, as remove_tree.
Result<std::vector<std::filesystem::path>, IoError> remove_folder_tree(const std::filesystem::path& path);

}  // namespace kd::manager::database
