// openat2 below a folder descriptor, and folder listings.
#include "kd/win/beneath.hpp"

#include "kd/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kd::win {

namespace {
// Opens files and folders by a path relative to an already open folder descriptor, and reports
// objects of the wrong type as invalid data. The folder and file openers go through open_beneath
// and then turn chosen errno values into that error.
constexpr const char* not_a_folder = "not a folder (link or file)";
constexpr const char* not_regular = "not a regular file (link or device)";
IoError invalid_data(const char* text) { return IoError::of_kind(IoKind::invalid_data, text); }
}  // namespace

Result<UniqueFd, IoError> open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
  return kd::open_beneath(dir, relative, flags, mode);
}

Result<UniqueFd, IoError> open_folder_below(int dir, const std::string& relative) {
  auto fd = open_beneath(dir, relative, O_RDONLY | O_DIRECTORY);
  // Other errors, such as a missing folder, keep their errno so that callers can tell them apart.
  if (!fd && (fd.error().os_code() == ELOOP || fd.error().os_code() == ENOTDIR)) return invalid_data(not_a_folder);
  return fd;
}

Result<RegularFileOpen, IoError> open_regular_file_below(int dir, const std::string& relative) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  auto fd = open_beneath(dir, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    const int code = fd.error().os_code();
    if (code == ELOOP || code == EISDIR || code == ENXIO || code == EXDEV) return invalid_data(not_regular);
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return IoError::last();
  // A folder opens without error under O_RDONLY, so only this check turns it away.
  if (!S_ISREG(st.st_mode)) return invalid_data(not_regular);
  const int flags = ::fcntl(fd->get(), F_GETFL);
  // Non-blocking mode was wanted for the open alone.
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::last();
  RegularFileOpen r;
  // The kind is reported without the descriptor, which closes with fd.
  if (st.st_nlink > 1) {
    r.kind = RegularFileOpen::Kind::hard_linked;
    return r;
  }
  r.file = std::move(*fd);
  return r;
}

Result<std::vector<std::string>, IoError> list_open_folder(int dir) { return kd::list_folder_names(dir); }

}  // namespace kd::win
