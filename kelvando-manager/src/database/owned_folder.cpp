// Folder-descriptor file operations for the Database's folders.
#include "database/owned_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace kd::manager::database {

namespace {

// Works on folders through open descriptors, so that a folder renamed or replaced after opening
// does not redirect later steps. OwnedFolder opens a folder without following a link in the last
// part of its path and reaches the entries relative to that descriptor. New files get their owner
// and mode before their content, and write_file swaps a finished temporary file into place.
// Removal goes depth first, compares the mount of each entry with that of the starting folder, and
// reports the mount points it kept.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// write may accept less than it was given, so the accepted part is cut off and the rest tried
// again: if 4 of 10 bytes go out, the next call gets the last 6. An interrupted call is repeated.
Result<void, IoError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::last();
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The mode comes second because changing the owner can clear set-id bits.
Result<void, IoError> set_owner(int fd, const Ownership& owner) {
  if (::fchown(fd, owner.uid, owner.gid) != 0) return IoError::last();
  if (::fchmod(fd, owner.mode) != 0) return IoError::last();
  return {};
}

// The mount an entry lies on: its device and, where the kernel tells it, the mount's id. A bind mount of the
// same file system has the device of its source, so only the mount id (or the mount-root attribute) tells it.
struct MountOf {
  dev_t device = 0;
  std::uint64_t mount_id = 0;
  bool has_mount_id = false;
  bool mount_root = false;
};

// An empty `name` with AT_EMPTY_PATH describes the folder open at `dir` itself. Looking at an
// automount point does not trigger its mount.
Result<MountOf, IoError> mount_of(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &sx) != 0) {
    return IoError::last();
  }
  MountOf m;
  m.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // The kernel marks in stx_mask which fields it filled in; without the bit the id means nothing.
  m.has_mount_id = (sx.stx_mask & STATX_MNT_ID) != 0;
  m.mount_id = sx.stx_mnt_id;
  // The attribute counts only if the kernel says, through the attributes mask, that it supports
  // it.
  m.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return m;
}

// Whether an entry is a mount point, or lies on another mount than the tree being removed.
bool on_another_mount(const MountOf& entry, const MountOf& tree) {
  if (entry.mount_root || entry.device != tree.device) return true;
  // Ids are compared only when both are known; otherwise the device alone has decided. A bind
  // mount with the same device but id 58 against the tree's 31 counts as another mount.
  return entry.has_mount_id && tree.has_mount_id && entry.mount_id != tree.mount_id;
}

// Empties the folder open at `fd` (`path` names it): entries are removed, folders depth first, links as links.
// A mount point is left as it is and its path added to `kept`; the result tells whether the folder is empty.
Result<bool, IoError> empty_folder(int fd, const std::filesystem::path& path, const MountOf& tree,
                                   std::vector<std::filesystem::path>& kept) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and `fd`
  // stays usable for the calls below.
  int copy = ::dup(fd);
  if (copy < 0) return IoError::last();
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return IoError::last();
  }
  // The names are collected before the first deletion, because readdir gives no firm promise about
  // entries that change while it runs.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  bool empty = true;
  for (const auto& name : names) {
    auto entry = mount_of(fd, name.c_str(), 0);
    if (!entry) {
      // Gone since the listing, which is what the removal wants anyway.
      if (entry.error().os_code() == ENOENT) continue;
      return entry.error();
    }
    if (on_another_mount(*entry, tree)) {
      kept.push_back(path / name);
      empty = false;
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return IoError::last();
      continue;
    }
    UniqueFd child(::openat(fd, name.c_str(), folder_flags));
    if (!child.valid()) return IoError::last();
    // Looked at again through the open folder: a mount made over it since the look is still not entered.
    KD_TRY(auto opened, mount_of(child.get(), "", AT_EMPTY_PATH));
    if (on_another_mount(opened, tree)) {
      kept.push_back(path / name);
      empty = false;
      continue;
    }
    // `tree` is passed down unchanged, so entries at each depth are compared with the folder where
    // the removal began.
    KD_TRY(bool child_empty, empty_folder(child.get(), path / name, tree, kept));
    // A folder that still holds a mount point cannot be removed, and the false result travels
    // upward: with a mount at a/b/mnt, both a and b stay, though their other entries are deleted.
    if (!child_empty) {
      empty = false;
    } else if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return IoError::last();
    }
  }
  return empty;
}

}  // namespace

Result<OwnedFolder, IoError> OwnedFolder::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), folder_flags));
  if (!fd.valid()) return IoError::last();
  return OwnedFolder(std::move(fd), path);
}

Result<OwnedFolder, IoError> OwnedFolder::create(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return IoError::from_errno(ec.value());
  // `mode` applies only to a folder made here; an existing one keeps its own until secure() is
  // called. A link or file of that name gets past EEXIST but fails in open().
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return IoError::last();
  return open(path);
}

Result<bool, IoError> OwnedFolder::contains(std::string_view name) const {
  struct stat st {};
  // Links are not followed, so a dangling link counts as present.
  if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return IoError::last();
}

Result<OwnedFolder, IoError> OwnedFolder::open_child(std::string_view name) const {
  UniqueFd child(::openat(fd(), std::string(name).c_str(), folder_flags));
  if (!child.valid()) return IoError::last();
  return OwnedFolder(std::move(child), path_ / name);
}

Result<OwnedFolder, IoError> OwnedFolder::create_child(std::string_view name, mode_t mode) const {
  if (::mkdirat(fd(), std::string(name).c_str(), mode) != 0 && errno != EEXIST) return IoError::last();
  return open_child(name);
}

Result<std::optional<std::string>, IoError> OwnedFolder::read_file(std::string_view name) const {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the type
  // check then turns away.
  UniqueFd file(::openat(fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // A missing file is a success with an empty optional, so callers can tell it from a read
    // error.
    if (errno == ENOENT) return std::optional<std::string>();
    return IoError::last();
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return IoError::of_kind(IoKind::invalid_input, "not a regular file");
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::last();
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

Result<void, IoError> OwnedFolder::create_file(std::string_view name, std::string_view content,
                                               const Ownership& owner) const {
  // O_EXCL refuses a name that already exists, so content does not land in a file made by someone
  // else. 0600 holds until set_owner puts the final mode in place.
  UniqueFd file(::openat(fd(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
  if (!file.valid()) return IoError::last();
  KD_CHECK(set_owner(file.get(), owner));
  KD_CHECK(write_all(file.get(), content));
  // Flushed before returning, so that write_file does not rename a file whose content has not
  // reached the disk.
  if (::fsync(file.get()) != 0) return IoError::last();
  return {};
}

Result<void, IoError> OwnedFolder::write_file(std::string_view name, std::string_view content,
                                              const Ownership& owner) const {
  unsigned char tag[6];
  if (RAND_bytes(tag, sizeof tag) != 1) return IoError::of_kind(IoKind::other, "no random bytes");
  // Six random bytes become 12 hex digits, as in ".pg_hba.conf.tmp-0a1b2c3d4e5f"; a clash would
  // fail on O_EXCL.
  std::string temp = fmt::format(".{}.tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", name, tag[0], tag[1], tag[2], tag[3],
                                 tag[4], tag[5]);
  auto created = create_file(temp, content, owner);
  // The rename stays within one folder and replaces the target in one step, so a reader sees the
  // old content or the new, not a part. The error is taken here because the unlink below may
  // change errno.
  if (created && ::renameat(fd(), temp.c_str(), fd(), std::string(name).c_str()) != 0) created = IoError::last();
  if (!created) {
    ::unlinkat(fd(), temp.c_str(), 0);
    return created.error();
  }
  ::fsync(fd());
  return {};
}

Result<void, IoError> OwnedFolder::remove_file(std::string_view name) const {
  if (::unlinkat(fd(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) return IoError::last();
  return {};
}

Result<std::vector<std::filesystem::path>, IoError> OwnedFolder::remove_tree(std::string_view name) const {
  std::vector<std::filesystem::path> kept;
  auto child = open_child(name);
  if (!child) {
    if (child.error().os_code() == ENOENT) return kept;
    return child.error();
  }
  KD_TRY(const auto tree, mount_of(child->fd(), "", AT_EMPTY_PATH));
  KD_TRY(bool empty, empty_folder(child->fd(), child->path(), tree, kept));
  std::sort(kept.begin(), kept.end());
  // Only an emptied folder is removed. An empty list tells the caller that nothing was kept, and a
  // name that was missing from the start gives the same answer.
  if (empty && ::unlinkat(fd(), std::string(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return IoError::last();
  }
  return kept;
}

Result<void, IoError> OwnedFolder::secure(const Ownership& owner) const { return set_owner(fd(), owner); }

// Goes through the parent because a folder's own entry is removed from there; a missing parent
// means there is nothing to delete. `path` must not end in a slash, as its filename would then be
// empty.
Result<std::vector<std::filesystem::path>, IoError> remove_folder_tree(const std::filesystem::path& path) {
  auto parent = OwnedFolder::open(path.parent_path());
  if (!parent) {
    if (parent.error().os_code() == ENOENT) return std::vector<std::filesystem::path>();
    return parent.error();
  }
  return parent->remove_tree(path.filename().string());
}

}  // namespace kd::manager::database
