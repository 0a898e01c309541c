// The buffered archive file.
#include "kd/backup/backup_output.hpp"

#include "kd/fd_write.hpp"

#include <string_view>

namespace kd::backup {

namespace {
// Gathers small writes in memory and passes them to a file descriptor in larger blocks, in the
// order they came. Bytes may stay in the buffer until flush, so an error can surface later than
// the write that caused it.
Result<void, IoError> write_fd(int fd, std::span<const std::uint8_t> bytes) {
  return write_all_to_fd(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
}  // namespace

BufferedFileOutput::BufferedFileOutput(int fd) : fd_(fd) { buffer_.reserve(output_buffer_size); }

Result<void, IoError> BufferedFileOutput::write(std::span<const std::uint8_t> bytes) {
  // Older bytes go out first. This also empties the buffer before a large block bypasses it below,
  // which keeps the order.
  if (buffer_.size() + bytes.size() > output_buffer_size) KD_CHECK(flush());
  if (bytes.size() >= output_buffer_size) return write_fd(fd_, bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, IoError> BufferedFileOutput::flush() {
  if (buffer_.empty()) return {};
  auto r = write_fd(fd_, buffer_);
  // Cleared after a failure too, so a later flush does not repeat bytes that may partly be in the
  // file; the error is reported only here.
  buffer_.clear();
  return r;
}

}  // namespace kd::backup
