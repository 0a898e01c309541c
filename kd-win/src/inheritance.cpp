// The walk that passes a folder's default ACL on to the files and folders already below it, through fds.
#include "kd/win/inheritance.hpp"

#include "kd/win/sddl.hpp"
#include "kd/unique_fd.hpp"
#include "posix_acl.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kd::win {

InheritanceError InheritanceError::at(std::filesystem::path path, IoError io) {
  InheritanceError e;
  e.path_ = std::move(path);
  e.io_ = std::move(io);
  return e;
}

std::string InheritanceError::text() const {
  return fmt::format("Cannot set the access list of {} ({})", path_.string(), io_.text());
}

namespace {

using detail::ClassPerms;
using detail::ReadAcl;

// The entries with the rights they have in effect: the mask applied to the group class, and no mask left.
ClassPerms in_effect(const ReadAcl& acl) {
  ClassPerms out = acl.perms;
  if (!acl.mask) return out;
  out.group_obj &= *acl.mask;
  for (auto& [uid, p] : out.users) p &= *acl.mask;
  for (auto& [gid, p] : out.groups) p &= *acl.mask;
  return out;
}

// The object's own entries as they are in effect, with each inherited named entry (limited to `allowed`) added
// or replacing the object's entry for the same user or group. The new mask is the union of the group class.
ClassPerms merged(const ReadAcl& own, const ClassPerms& inherited, unsigned allowed) {
  ClassPerms out = in_effect(own);
  for (const auto& [uid, p] : inherited.users) out.users[uid] = p & allowed;
  for (const auto& [gid, p] : inherited.groups) out.groups[gid] = p & allowed;
  return out;
}

// A file takes execute only when its owner may run it, as the mode it was created with would have decided.
Result<void, IoError> inherit_into_file(int fd, const struct stat& st, const ClassPerms& inherited) {
  KD_TRY(auto own, detail::read_acl(detail::fd_path(fd), false));
  unsigned allowed = (st.st_mode & S_IXUSR) ? perm_all : perm_all & ~perm_execute;
  return detail::write_access_acl(fd, merged(own, inherited, allowed));
}

// A folder takes the entries for itself and passes them on further: a default ACL of its own is merged like
// the access ACL, and a folder without one takes the whole inherited default ACL.
Result<void, IoError> inherit_into_folder(int fd, const ClassPerms& inherited) {
  std::string path = detail::fd_path(fd);
  KD_TRY(auto own, detail::read_acl(path, false));
  KD_CHECK(detail::write_access_acl(fd, merged(own, inherited, perm_all)));
  KD_TRY(auto own_default, detail::read_acl(path, true));
  return detail::write_default_acl(fd, own_default.present ? merged(own_default, inherited, perm_all) : inherited);
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// A folder being listed, and where it is (for messages).
struct Level {
  DirStream stream;
  std::filesystem::path path;
  int depth = 0;
};

// The stream takes the descriptor over.
Result<DirStream, IoError> list(UniqueFd fd) {
  DIR* dir = fdopendir(fd.get());
  if (!dir) return IoError::last();
  fd.release();
  return DirStream(dir);
}

// Opens `name` in the folder without following a link. An invalid fd when it is gone or was replaced by
// a link (or, for O_DIRECTORY, by something that is not a folder) since it was looked at.
Result<UniqueFd, IoError> open_child(int dir, const char* name, int flags) {
  UniqueFd fd(openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.valid()) return fd;
  if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return UniqueFd();
  return IoError::last();
}

IoError too_deep(int max_depth) {
  return IoError::of_kind(IoKind::other, fmt::format("more than {} levels of folders", max_depth));
}

}  // namespace

Result<void, InheritanceError> pass_inherited_entries_on(const std::filesystem::path& given, int max_depth) {
  const std::filesystem::path top = detail::without_trailing_slash(given);
  auto fail = [](const std::filesystem::path& at, IoError io) { return InheritanceError::at(at, std::move(io)); };

  UniqueFd top_fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top_fd.valid()) return fail(top, IoError::last());
  struct stat top_st;
  if (fstat(top_fd.get(), &top_st) != 0) return fail(top, IoError::last());
  auto top_default = detail::read_acl(detail::fd_path(top_fd.get()), true);
  if (!top_default) return fail(top, top_default.error());
  if (!top_default->present) return {};  // nothing is inherited
  const ClassPerms inherited = in_effect(*top_default);

  std::vector<Level> levels;
  auto top_stream = list(std::move(top_fd));
  if (!top_stream) return fail(top, top_stream.error());
  levels.push_back(Level{std::move(*top_stream), top, 0});

  while (!levels.empty()) {
    Level& level = levels.back();
    errno = 0;
    dirent* entry = readdir(level.stream.get());
    if (!entry) {
      if (errno != 0) return fail(level.path, IoError::last());
      levels.pop_back();
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int dir_fd = dirfd(level.stream.get());
    const std::filesystem::path path = level.path / entry->d_name;
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(path, IoError::last());
    }
    if (st.st_dev != top_st.st_dev) continue;  // another file system: not entered, not changed
    if (S_ISREG(st.st_mode)) {
      auto fd = open_child(dir_fd, entry->d_name, O_RDONLY | O_NONBLOCK);
      if (!fd) return fail(path, fd.error());
      if (!fd->valid()) continue;
      // What was opened decides: it may have been swapped since it was looked at.
      if (fstat(fd->get(), &st) != 0) return fail(path, IoError::last());
      // A second link may be a file elsewhere that the folder's users must not get access to.
      if (!S_ISREG(st.st_mode) || st.st_dev != top_st.st_dev || st.st_nlink != 1) continue;
      auto done = inherit_into_file(fd->get(), st, inherited);
      if (!done) return fail(path, done.error());
    } else if (S_ISDIR(st.st_mode)) {
      const int depth = level.depth + 1;
      if (depth > max_depth) return fail(path, too_deep(max_depth));
      auto fd = open_child(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY);
      if (!fd) return fail(path, fd.error());
      if (!fd->valid()) continue;
      if (fstat(fd->get(), &st) != 0) return fail(path, IoError::last());
      if (st.st_dev != top_st.st_dev) continue;
      auto done = inherit_into_folder(fd->get(), inherited);
      if (!done) return fail(path, done.error());
      auto stream = list(std::move(*fd));
      if (!stream) return fail(path, stream.error());
      levels.push_back(Level{std::move(*stream), path, depth});  // `level` is not used after this
    }
    // Symbolic links, sockets, FIFOs and devices stay as they are.
  }
  return {};
}

}  // namespace kd::win
