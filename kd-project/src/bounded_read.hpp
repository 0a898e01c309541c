// Opening a file without following a final link and reading it under a byte limit.
#pragma once

#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kd::project {

// An errno value, or 0 with `not_regular` when the path is not a regular file (a FIFO, a device, a link).
struct ReadFailure {
  int code = 0;
  bool not_regular = false;
  static ReadFailure of(int code) {
    ReadFailure f;
    f.code = code;
    return f;
  }
};

// The whole file, read through a reader that stops after `limit` bytes (so a caller that passes its own limit
// plus one sees a file that grew). The file is opened with O_NOFOLLOW and O_NONBLOCK and must be regular.
// Interrupted reads are retried; a buffer that cannot grow is ENOMEM.
Result<std::string, ReadFailure> read_regular_file_bounded(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace kd::project
