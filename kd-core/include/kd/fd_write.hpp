// Writing a whole buffer to a file descriptor, retrying short and interrupted writes.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kd {

inline Result<void, IoError> write_all_to_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kd
