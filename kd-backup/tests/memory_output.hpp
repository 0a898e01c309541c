// Test output: an archive written to memory, optionally failing after a number of bytes.
#pragma once

#include "kd/backup/backup_output.hpp"

#include <cerrno>
#include <limits>
#include <vector>

namespace kd::backup::testing {

class MemoryOutput final : public BackupOutput {
 public:
  std::vector<std::uint8_t> bytes;
  std::size_t fail_after = std::numeric_limits<std::size_t>::max();

  Result<void, IoError> write(std::span<const std::uint8_t> data) override {
    if (bytes.size() + data.size() > fail_after) return IoError::from_errno(ENOSPC);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Result<void, IoError> flush() override { return {}; }
};

}  // namespace kd::backup::testing
