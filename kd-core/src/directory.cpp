// Descriptor-based opening, bounded reading, listing and removal of trees.
#include "kd/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

namespace kd {

namespace {

// Works on files and folders through open descriptors, so that a path renamed or swapped meanwhile
// cannot redirect a step already under way. Names are resolved by `open_beneath`, which stays
// below a given folder and follows no links; reading, tree removal and `Directory::open_folder`
// build on it. Bounded reads check the size first and again while reading, since a file may grow
// in between. Failures come back as `IoError`, with `invalid_data` for files refused by these
// rules.
IoError invalid_data(std::string_view text) { return IoError::of_kind(IoKind::invalid_data, std::string(text)); }

// The size of an open file of one name that is not above `limit`.
Result<std::uint64_t, IoError> bounded_file_size(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  // A hard link elsewhere would let the same content be reached or changed under another name, so
  // such a file is refused whatever its size.
  if (st.st_nlink > 1) return invalid_data(file_has_other_names_text);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return invalid_data(file_too_large_text);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<std::vector<std::string>, IoError> list_folder_names(int dir) {
  // `closedir` closes its descriptor, so the caller's own is duplicated. The two share one read
  // position, hence the rewind before listing.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return IoError::last();
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    IoError e = IoError::last();
    ::close(copy);
    return e;
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on failure; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      // Saved first, because `closedir` may change errno.
      int code = errno;
      ::closedir(stream);
      if (code != 0) return IoError::from_errno(code);
      return names;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Result<UniqueFd, IoError> open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // `openat2` rejects a non-zero mode when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // The lookup may not leave `dir` through ".." or an absolute path, pass through any symbolic
  // link, or enter another mount.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup; look again
    return IoError::last();
  }
}

Result<UniqueFd, IoError> open_folder_beneath(int dir, const std::string& relative) {
  return open_beneath(dir, relative, O_RDONLY | O_DIRECTORY);
}

// Reads from the current position until end of file or `most` bytes, whichever comes first.
// `size_hint` only sizes the buffer: a wrong one costs reallocations, not correctness.
Result<std::string, IoError> read_up_to(int fd, std::uint64_t most, std::uint64_t size_hint) {
  // Chunks appended to a buffer reserved for the whole file: no pass that zero-fills it first.
  constexpr std::size_t chunk_size = 65536;
  try {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(most, size_hint + 1)));
    char chunk[chunk_size];
    while (bytes.size() < most) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, most - bytes.size()));
      const ssize_t n = ::read(fd, chunk, wanted);
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      if (n == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return IoError::from_errno(ENOMEM);
  }
}

Result<std::string, IoError> read_open_file_bounded(int fd, std::uint64_t limit) {
  KD_TRY(std::uint64_t size, bounded_file_size(fd, limit));
  // One byte beyond the limit is asked for so that growth shows: with a limit of 100, a file grown
  // to 150 yields 101 bytes and is refused, while exactly 100 pass.
  KD_TRY(std::string bytes, read_up_to(fd, limit + 1, size));
  if (bytes.size() > limit) return invalid_data(file_too_large_text);  // it grew while being read
  return bytes;
}

// Holds one step in memory at a time. `take` may already have received pieces when an error is
// returned, so the caller must discard them then.
Result<std::uint64_t, IoError> read_open_file_bounded_in_steps(int fd, std::uint64_t limit,
                                                               const std::function<void(std::string_view)>& take) {
  KD_CHECK(bounded_file_size(fd, limit));
  constexpr std::size_t step_size = 65536;
  char step[step_size];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, step, step_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return invalid_data(file_too_large_text);  // it grew while being read
    take(std::string_view(step, static_cast<std::size_t>(n)));
  }
}

Result<std::string, IoError> read_file_beneath(int dir, const std::string& relative, std::uint64_t limit) {
  // Without O_NONBLOCK, opening a FIFO could wait for a writer; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  auto file = open_beneath(dir, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    const int code = file.error().os_code();
    // A link gives ELOOP, a socket ENXIO, and a path leaving the folder or its mount EXDEV; all
    // are reported like the non-regular types found below.
    if (code == ELOOP || code == ENXIO || code == EXDEV) return invalid_data(not_regular_file_text);
    return file.error();
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return invalid_data(not_regular_file_text);
  // The flag was needed only for opening; reads go on in blocking mode.
  int flags = ::fcntl(file->get(), F_GETFL);
  if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::last();
  return read_open_file_bounded(file->get(), limit);
}

// Removes depth first and treats a missing name as success. After a failure it still removes what
// it can, then returns the first error.
Result<void, IoError> remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    IoError e = IoError::last();
    if (e.is_not_found()) return {};
    return e;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return IoError::last();
    return {};
  }
  std::optional<IoError> first;
  // Opened without following links, so a folder swapped for a link since the look is not entered.
  auto sub = open_beneath(dir, name, O_RDONLY | O_DIRECTORY);
  if (!sub) {
    // Replaced by a link or another entry since the look: remove that name itself.
    if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
    return sub.error();
  }
  auto names = list_folder_names(sub->get());
  if (!names) {
    first = names.error();
  } else {
    for (const auto& child : *names) {
      auto removed = remove_tree_at(sub->get(), child);
      if (!removed && !first) first = removed.error();
    }
  }
  sub->reset();
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    IoError e = IoError::last();
    // After a child failed, this is usually just "not empty"; the earlier error names the cause.
    if (!first) first = e;
  }
  if (first) return *first;
  return {};
}

// Links are not followed, so a dangling one exists. A parent that is not a folder counts as
// absence, through `is_not_found`.
Result<bool, IoError> entry_exists_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  IoError e = IoError::last();
  if (e.is_not_found()) return false;
  return e;
}

Result<Directory, IoError> Directory::open(const std::filesystem::path& path) {
  // O_NOFOLLOW covers the last component only; links earlier in the path are followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return IoError::last();
  return Directory(std::move(fd));
}

Result<Directory, IoError> Directory::open_folder(const std::string& relative) const {
  KD_TRY(UniqueFd folder, open_folder_beneath(fd(), relative));
  return Directory(std::move(folder));
}

}  // namespace kd
