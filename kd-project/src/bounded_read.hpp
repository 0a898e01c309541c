// Opening a file without following a final link and reading it under a byte limit.
#pragma once

#include "image_memory.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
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

// A file read into memory of its own, which its holder may change in place.
struct FileMemory {
  ImageMemory memory;
  std::size_t capacity = 0;      // bytes of `memory` that the read may have written
  std::uint8_t* data = nullptr;  // the file's first byte, within `memory`
  std::size_t size = 0;
};

// Told of the bytes of a read as they arrive, in memory that the read may give up for a larger one.
class ReadObserver {
 public:
  // The first `size` bytes of the file lie from `data` on; `data` stays the same until leaving().
  virtual void arrived(const std::uint8_t* data, std::size_t size) = 0;
  // The memory of the bytes told so far goes next: nothing of it may be read from here on.
  virtual void leaving() = 0;

 protected:
  ~ReadObserver() = default;
};

// The same read as read_regular_file_bounded, straight into memory laid out so that the byte at
// `aligned_offset` of the file starts on a 64-byte boundary (so also on the 16 of memory from malloc). The
// memory is ImageMemory: a large file lies in huge pages where the kernel has them.
Result<FileMemory, ReadFailure> read_regular_file_bounded_aligned(const std::filesystem::path& path, std::uint64_t limit,
                                                                  std::size_t aligned_offset);
// The same, reading in parts of a few MiB and telling `observer` of each part as it arrives, and before any
// memory it was told of goes (a larger one taken, or the read failed). On success the memory is the result's.
Result<FileMemory, ReadFailure> read_regular_file_bounded_aligned(const std::filesystem::path& path, std::uint64_t limit,
                                                                  std::size_t aligned_offset, ReadObserver& observer);

}  // namespace kd::project
