// Tail reads of log files.
#include "log/log_tail.hpp"

#include "kd/text.hpp"
#include "log/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kd::manager {

namespace {
// Reads the end of a log file into lines, oldest first, and fills up from older file 1 when the
// current one has too few. At most one window of bytes is loaded per file, decoded as lossy UTF-8
// and split, after which surplus lines are cut from the front. A small guard closes the descriptor
// on return.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<std::vector<std::string>, IoError> read_log_tail(const std::filesystem::path& path, std::size_t max_lines) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check below
  // then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    IoError e = IoError::last();
    if (e.is_not_found()) return std::vector<std::string>{};
    return e;
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return IoError::of_kind(IoKind::invalid_input, "not a regular file");
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = length >= log_tail_window ? length - log_tail_window : 0;

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(length - start));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::string text = utf8_lossy(bytes);

  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::size_t content_end = (end > pos && text[end - 1] == '\r' && nl != std::string::npos) ? end - 1 : end;
    lines.emplace_back(text, pos, content_end - pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // When the window starts inside the file, its first line may be cut, so it goes: a 5 MiB file is
  // read from 1 MiB on. A file of exactly 4 MiB is read whole and keeps it.
  if (length > log_tail_window && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  return lines;
}

Result<std::vector<std::string>, IoError> read_recent_log_lines(const std::filesystem::path& path, std::size_t max_lines) {
  KD_TRY(auto current, read_log_tail(path, max_lines));
  if (current.size() >= max_lines) return current;
  const auto older_path = rotated_log_name(path, 1);
  struct stat st {};
  if (::stat(older_path.c_str(), &st) != 0) return current;
  // Asks only for the shortfall: with 100 wanted and 30 found, up to 70 come from the older file.
  KD_TRY(auto older, read_log_tail(older_path, max_lines - current.size()));
  older.insert(older.end(), std::make_move_iterator(current.begin()), std::make_move_iterator(current.end()));
  return older;
}

}  // namespace kd::manager
