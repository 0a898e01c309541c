// Working inside a folder through its descriptor (Directory): opening beneath it without links or mount
// crossings, bounded reads that refuse links, devices and hard-linked files, listing, and removing a tree
// without following links; and the one bounded read of an open file.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd {

inline constexpr std::string_view file_has_other_names_text = "the file has other names (hard link)";
inline constexpr std::string_view file_too_large_text = "too large";
inline constexpr std::string_view not_regular_file_text = "not a regular file (link or device)";

// openat2 of `relative` beneath the folder `dir`: no component may be a link, leave `dir` or cross a mount
// (a link met on the way is ELOOP, a mount EXDEV). O_CLOEXEC and O_NOFOLLOW are always added.
Result<UniqueFd, IoError> open_beneath(int dir, const std::string& relative, int flags, mode_t mode = 0);
Result<UniqueFd, IoError> open_folder_beneath(int dir, const std::string& relative);

// Reads the open file from where it stands until its end or until `most` bytes arrived; `size_hint` (the
// size the file had) sizes the first buffer. Out of memory is the error ENOMEM.
Result<std::string, IoError> read_up_to(int fd, std::uint64_t most, std::uint64_t size_hint = 0);

// Reads an open regular file of one name: "the file has other names (hard link)", "too large" when its
// size or what arrived exceeds `limit` (at most limit + 1 bytes are read).
Result<std::string, IoError> read_open_file_bounded(int fd, std::uint64_t limit);

// The same read and refusals, the bytes handed to `take` in steps of at most 64 KiB as they arrive instead
// of held whole; what was taken before a refusal or an error stays taken. Gives the number of bytes read.
Result<std::uint64_t, IoError> read_open_file_bounded_in_steps(int fd, std::uint64_t limit,
                                                               const std::function<void(std::string_view)>& take);
// Opens `relative` beneath `dir` as a regular file ("not a regular file (link or device)" for links,
// devices, FIFOs, sockets and folders, without blocking) and reads it as above.
Result<std::string, IoError> read_file_beneath(int dir, const std::string& relative, std::uint64_t limit);

// Removes the entry `name` of `dir` and, for a folder, everything in it. Links are removed, never followed.
// The first error met is returned; the removal goes on past it where it can.
Result<void, IoError> remove_tree_at(int dir, const std::string& name);

// The names in an open folder, in listing order, without "." and "..". The descriptor stays open.
Result<std::vector<std::string>, IoError> list_folder_names(int dir);

// Whether `name` exists in `dir` (without following a link).
Result<bool, IoError> entry_exists_at(int dir, const std::string& name);

// An open folder and the work above inside it.
class Directory {
 public:
  // Opens the folder at `path`, which must not be a link.
  static Result<Directory, IoError> open(const std::filesystem::path& path);
  explicit Directory(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  Result<UniqueFd, IoError> open_beneath(const std::string& relative, int flags, mode_t mode = 0) const {
    return kd::open_beneath(fd(), relative, flags, mode);
  }
  Result<Directory, IoError> open_folder(const std::string& relative) const;
  Result<std::string, IoError> read_file(const std::string& relative, std::uint64_t limit) const {
    return read_file_beneath(fd(), relative, limit);
  }
  Result<std::vector<std::string>, IoError> list() const { return list_folder_names(fd()); }
  Result<void, IoError> remove_tree(const std::string& name) const { return remove_tree_at(fd(), name); }
  Result<bool, IoError> contains(const std::string& name) const { return entry_exists_at(fd(), name); }

 private:
  UniqueFd fd_;
};

}  // namespace kd
