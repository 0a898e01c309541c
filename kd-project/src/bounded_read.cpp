// Bounded reads of regular files.
#include "bounded_read.hpp"

#include "kd/directory.hpp"
#include "kd/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace kd::project {

namespace {

struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // as fstat saw it
};

Result<OpenFile, ReadFailure> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return ReadFailure{0, true};
    return ReadFailure::of(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFailure::of(errno);
  if (!S_ISREG(st.st_mode)) return ReadFailure{0, true};
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The kernel copies a file into memory at a 32- or 64-byte boundary at several times the speed of a copy to
// any other place: the byte at the aligned offset, and so every later read, lands on a cache line.
constexpr std::size_t alignment = 64;
// The parts of a read that an observer is told of: small enough for it to start early on a large file.
constexpr std::size_t observed_part_bytes = std::size_t{4} << 20;

// Memory for `room` bytes of the file after `front` bytes (fresh pages: nothing is filled in here).
bool make_room(FileMemory& file, std::size_t front, std::size_t room) {
  auto memory = ImageMemory::allocate(front + room);
  if (!memory) return false;
  if (file.size > 0) std::memcpy(memory->get() + front, file.data, file.size);
  file.memory = std::move(*memory);
  file.capacity = front + room;
  file.data = file.memory.get() + front;
  return true;
}

// The read of both forms; with an observer, in parts that it is told of.
Result<FileMemory, ReadFailure> read_aligned(const std::filesystem::path& path, std::uint64_t limit,
                                             std::size_t aligned_offset, ReadObserver* observer) {
  KD_TRY(OpenFile open, open_regular_file(path));
  const std::size_t front = (alignment - aligned_offset % alignment) % alignment;
  // One byte more than the file had, so that a file that grew is seen without a second buffer.
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(limit, open.size + 1));
  FileMemory file;
  // Whatever ends the read other than success, the observer hears of it before the memory goes.
  struct TellLeaving {
    ReadObserver* observer;
    ~TellLeaving() {
      if (observer != nullptr) observer->leaving();
    }
  } tell{observer};
  if (!make_room(file, front, room)) return ReadFailure::of(ENOMEM);
  while (file.size < limit) {
    if (file.size == room) {  // it grew while being read
      room = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t{room} * 2));
      if (observer != nullptr) observer->leaving();
      if (!make_room(file, front, room)) return ReadFailure::of(ENOMEM);
      if (observer != nullptr) observer->arrived(file.data, file.size);
    }
    // The bytes before the aligned offset are read on their own, so that the rest is copied to the boundary.
    std::size_t want = room - file.size;
    if (file.size < aligned_offset) want = std::min(want, aligned_offset - file.size);
    if (observer != nullptr) want = std::min(want, observed_part_bytes);
    const ssize_t n = ::read(open.fd.get(), file.data + file.size, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure::of(errno);
    }
    if (n == 0) break;
    file.size += static_cast<std::size_t>(n);
    if (observer != nullptr) observer->arrived(file.data, file.size);
  }
  tell.observer = nullptr;  // the memory is the result's
  return file;
}

}  // namespace

Result<std::string, ReadFailure> read_regular_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  KD_TRY(OpenFile file, open_regular_file(path));
  auto bytes = read_up_to(file.fd.get(), limit, file.size);
  if (!bytes) return ReadFailure::of(bytes.error().os_code());
  return std::move(*bytes);
}

Result<FileMemory, ReadFailure> read_regular_file_bounded_aligned(const std::filesystem::path& path, std::uint64_t limit,
                                                                  std::size_t aligned_offset) {
  return read_aligned(path, limit, aligned_offset, nullptr);
}

Result<FileMemory, ReadFailure> read_regular_file_bounded_aligned(const std::filesystem::path& path, std::uint64_t limit,
                                                                  std::size_t aligned_offset, ReadObserver& observer) {
  return read_aligned(path, limit, aligned_offset, &observer);
}

}  // namespace kd::project
