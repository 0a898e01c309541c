// Passing a folder's inheritable access entries on to the files and folders already below it.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <filesystem>
#include <string>

namespace kd::win {

// A failed walk: the object whose access list could not be read or set, and why.
class InheritanceError {
 public:
  InheritanceError() = default;
  static InheritanceError at(std::filesystem::path path, IoError io);

  const std::filesystem::path& path() const { return path_; }
  const IoError& io() const { return io_; }
  // "Cannot set the access list of /var/lib/kelvando/runtime/logs (Permission denied (os error 13))"
  std::string text() const;

 private:
  std::filesystem::path path_;
  IoError io_;
};

// How many levels of folders below the starting folder the walk enters.
inline constexpr int max_inheritance_depth = 64;

// Gives every folder and regular file below `folder` the entries of `folder`'s default ACL, as if the
// objects had inherited them (the rule is in docs/platform.md, "Passing inherited entries on"). Everything
// is reached through directory fds: symbolic links, sockets, FIFOs and devices are left as they are, other
// file systems are not entered, and regular files with more than one link are left alone. Owners do not
// change. A folder deeper than `max_depth` levels is an error naming it, after what came before it was done.
Result<void, InheritanceError> pass_inherited_entries_on(const std::filesystem::path& folder,
                                                         int max_depth = max_inheritance_depth);

}  // namespace kd::win
