// Bounded reads of regular files.
#include "bounded_read.hpp"

#include "kd/directory.hpp"
#include "kd/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kd::project {

Result<std::string, ReadFailure> read_regular_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return ReadFailure{0, true};
    return ReadFailure::of(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFailure::of(errno);
  if (!S_ISREG(st.st_mode)) return ReadFailure{0, true};

  auto bytes = read_up_to(fd.get(), limit, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return ReadFailure::of(bytes.error().os_code());
  return std::move(*bytes);
}

}  // namespace kd::project
