// Bounded reads of regular files.
#include "bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace kd::project {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string, ReadFailure> read_regular_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return ReadFailure{0, true};
    return ReadFailure::of(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFailure::of(errno);
  if (!S_ISREG(st.st_mode)) return ReadFailure{0, true};

  // Read in chunks appended to a buffer reserved for the whole file: no pass that zero-fills it first.
  constexpr std::size_t chunk_size = 65536;
  std::string bytes;
  try {
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, limit)));
    char chunk[chunk_size];
    while (bytes.size() < limit) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, limit - bytes.size()));
      const ssize_t n = ::read(fd.get(), chunk, wanted);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ReadFailure::of(errno);
      }
      if (n == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return ReadFailure::of(ENOMEM);
  }
  return bytes;
}

}  // namespace kd::project
