// Opening, writing and rotating log files.
#include "log/rotating_file.hpp"

#include "kd/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// Keeps an append-only log file near a size limit by moving it aside into numbered older files.
// Opening takes the existing file's size as the starting count, each write adds to it, and the
// rotating writes compare it with the limit before they append. A rotation closes the descriptor
// first and opens the new file last, so a failure in between leaves the object closed, which the
// writers check for.
Result<int, IoError> open_for_append(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return IoError::from_errno(ec.value());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return IoError::last();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    IoError e = S_ISREG(st.st_mode) ? IoError::last() : IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    ::close(fd);
    return e;
  }
  // Appends are plain blocking writes once the file is known to be a regular file.
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

}  // namespace

// The members' defaults apply first, so the assignment finds fd_ at -1 and has nothing to close.
RotatingFile::RotatingFile(RotatingFile&& other) noexcept { *this = std::move(other); }

RotatingFile& RotatingFile::operator=(RotatingFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
    path_ = std::move(other.path_);
    size_.store(other.size_.load());
    limit_ = other.limit_;
    keep_ = other.keep_;
  }
  return *this;
}

RotatingFile::~RotatingFile() { close(); }

void RotatingFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<RotatingFile, IoError> RotatingFile::open(const fs::path& path, std::uint64_t limit, std::uint32_t keep) {
  KD_TRY(int fd, open_for_append(path));
  struct stat st {};
  ::fstat(fd, &st);
  RotatingFile f;
  f.fd_ = fd;
  f.path_ = path;
  f.size_.store(static_cast<std::uint64_t>(st.st_size));
  f.limit_ = limit;
  f.keep_ = keep;
  return f;
}

Result<void, IoError> RotatingFile::rotate() {
  close();
  if (keep_ > 0) {
    ::unlink(rotated_log_name(path_, keep_).c_str());
    // Highest number first, so that no rename overwrites a file still to be moved: with keep_ 3,
    // file 3 is deleted, 2 becomes 3, 1 becomes 2 and the current file becomes 1. Gaps are
    // skipped, and with keep_ 1 the loop does not run.
    for (std::uint32_t n = keep_ - 1; n >= 1; --n) {
      fs::path from = rotated_log_name(path_, n);
      struct stat st {};
      if (::stat(from.c_str(), &st) != 0) continue;
      if (::rename(from.c_str(), rotated_log_name(path_, n + 1).c_str()) != 0) return IoError::last();
    }
    if (::rename(path_.c_str(), rotated_log_name(path_, 1).c_str()) != 0) return IoError::last();
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return IoError::last();
  }
  KD_TRY(int fd, open_for_append(path_));
  fd_ = fd;
  size_.store(0);
  return {};
}

Result<void, IoError> RotatingFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    // Counted after each partial write, so the size stays right when a later write fails; the
    // atomic add loses nothing between threads in append_shared.
    size_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, IoError> RotatingFile::append_shared(std::string_view bytes) {
  if (fd_ < 0) return IoError::of_kind(IoKind::other, "log file closed");
  return append(bytes);
}

Result<void, IoError> RotatingFile::write_bytes(std::string_view bytes) {
  if (at_limit()) KD_CHECK(rotate());
  if (fd_ < 0) return IoError::of_kind(IoKind::other, "log file closed");
  return append(bytes);
}

Result<void, IoError> RotatingFile::write_line(std::string_view text) {
  // Checked once, before the text, so a rotation never splits a line. The limit may be overshot:
  // at limit 100 and size 99, a 50-byte text and its line break give 150, and the next call
  // rotates.
  if (at_limit()) KD_CHECK(rotate());
  if (fd_ < 0) return IoError::of_kind(IoKind::other, "log file closed");
  KD_CHECK(append(text));
  return append("\n");
}

fs::path rotated_log_name(const fs::path& path, std::uint32_t n) {
  std::string name = path.filename().string();
  std::string stem;
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    stem = "log";
  } else {
    auto dot = name.rfind('.');
    // Only the last extension goes: "a.b.log" gives the stem "a.b". A leading dot starts no
    // extension, so ".trace" stays whole.
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  std::string older = fmt::format("{}.{}.log", stem, n);
  if (name.empty() || name == "." || name == "..") return path / older;
  return path.parent_path() / older;
}

}  // namespace kd::manager
