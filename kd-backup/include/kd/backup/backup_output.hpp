// Where an archive's bytes go: any sink with write and flush, and the archive file behind a 1 MiB buffer.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kd::backup {

class BackupOutput {
 public:
  virtual ~BackupOutput() = default;
  virtual Result<void, IoError> write(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void, IoError> flush() = 0;
};

inline constexpr std::size_t output_buffer_size = 1'048'576;

// An open file descriptor (borrowed, not closed) behind a write buffer. Writes of a buffer's size or more
// go straight to the file once the buffer is empty.
class BufferedFileOutput final : public BackupOutput {
 public:
  explicit BufferedFileOutput(int fd);
  Result<void, IoError> write(std::span<const std::uint8_t> bytes) override;
  Result<void, IoError> flush() override;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace kd::backup
