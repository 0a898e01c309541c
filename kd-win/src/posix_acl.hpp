// Translation of parsed SDDL entries into POSIX ACLs and their application to an open file or folder.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/win/sddl.hpp"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kd::win::detail {

// The permissions of each ACL class for one object (or for what its folder passes on to new children).
struct ClassPerms {
  unsigned user_obj = 0;
  unsigned group_obj = 0;
  unsigned other = 0;
  std::map<uid_t, unsigned> users;
  std::map<gid_t, unsigned> groups;
  bool empty() const;
  // "u::rwx,g::r-x,o::---,u:1000:rwx,m::rwx" (the mask is the union of the group class).
  std::string text() const;
};

// The permissions that the entries give an object owned by `owner`/`group`: the access ACL (entries that
// are not inherit-only) or the default ACL of a folder (inheritable entries).
ClassPerms class_perms(const std::vector<SddlEntry>& entries, bool default_acl, uid_t owner, gid_t group,
                       bool is_dir);

// Sets the DACL of the object open as `fd` (any open mode, O_PATH included): access ACL, and for a folder
// the default ACL (removed when nothing is inherited). Unprotected: the parent's default ACL is merged in.
Result<void, IoError> apply_dacl(int fd, const SddlSecurity& sec, bool protect, const std::string& parent);

// An ACL as read back: its classes and named entries, and its mask when it has one. `present` is false for
// an empty default ACL (none set) and on a file system without ACLs.
struct ReadAcl {
  ClassPerms perms;
  std::optional<unsigned> mask;
  bool present = false;
};

// The access ACL (the mode's classes when no ACL is set) or the default ACL of a path; fd_path reaches an fd.
Result<ReadAcl, IoError> read_acl(const std::string& path, bool default_acl);

// Sets the access ACL of an fd that allows writing its attributes (not O_PATH), the mask as ClassPerms::text.
Result<void, IoError> write_access_acl(int fd, const ClassPerms& perms);
// Sets the default ACL of the folder open as `fd` (any open mode).
Result<void, IoError> write_default_acl(int fd, const ClassPerms& perms);

// "a/b/" names "a/b" itself; with the slash, lstat and O_NOFOLLOW would go through a link named "b".
std::filesystem::path without_trailing_slash(const std::filesystem::path& path);

// "/proc/self/fd/N", the path through which the object of an fd is reached by path-based calls.
std::string fd_path(int fd);

}  // namespace kd::win::detail
