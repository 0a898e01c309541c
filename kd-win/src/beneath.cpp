// openat2 below a folder descriptor, and folder listings.
#include "kd/win/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kd::win {

namespace {
constexpr const char* not_a_folder = "not a folder (link or file)";
constexpr const char* not_regular = "not a regular file (link or device)";
IoError invalid_data(const char* text) { return IoError::of_kind(IoKind::invalid_data, text); }
}  // namespace

Result<UniqueFd, IoError> open_beneath_folder(int dir, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
    return IoError::last();
  }
}

Result<UniqueFd, IoError> open_folder_below(int dir, const std::string& relative) {
  auto fd = open_beneath_folder(dir, relative, O_RDONLY | O_DIRECTORY);
  if (!fd && (fd.error().os_code() == ELOOP || fd.error().os_code() == ENOTDIR)) return invalid_data(not_a_folder);
  return fd;
}

Result<RegularFileOpen, IoError> open_regular_file_below(int dir, const std::string& relative) {
  auto fd = open_beneath_folder(dir, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    const int code = fd.error().os_code();
    if (code == ELOOP || code == EISDIR || code == ENXIO || code == EXDEV) return invalid_data(not_regular);
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return invalid_data(not_regular);
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::last();
  RegularFileOpen r;
  if (st.st_nlink > 1) {
    r.kind = RegularFileOpen::Kind::hard_linked;
    return r;
  }
  r.file = std::move(*fd);
  return r;
}

Result<std::vector<std::string>, IoError> list_open_folder(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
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
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(stream);
      if (code != 0) return IoError::from_errno(code);
      return names;
    }
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace kd::win
