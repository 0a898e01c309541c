// Memory for a project file and its image: an anonymous mapping, aligned to huge pages when it is large.
#include "image_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace kd::project {

namespace {

// A project file of many megabytes read into memory of small pages faults once per 4 KiB page on the read,
// and the engine's walk over the image misses the translation cache on most of them; memory of 2 MiB pages
// takes a few dozen faults. Smaller memory is not worth aligning.
constexpr std::size_t huge_page_bytes = std::size_t{2} * 1024 * 1024;

std::size_t rounded_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

std::optional<ImageMemory> ImageMemory::allocate(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t wanted = size == 0 ? 1 : size;
  if (wanted > SIZE_MAX - 2 * huge_page_bytes) return std::nullopt;
  const bool huge = wanted >= huge_page_bytes;
  const std::size_t length = rounded_up(wanted, huge ? huge_page_bytes : page);
  // Room to move the start to a huge page boundary; what lies before and after it is given back at once.
  const std::size_t reserve = huge ? length + huge_page_bytes : length;
  void* mapped = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  auto* start = static_cast<std::uint8_t*>(mapped);
  if (huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    auto* aligned = reinterpret_cast<std::uint8_t*>(rounded_up(at, huge_page_bytes));
    const std::size_t before = static_cast<std::size_t>(aligned - start);
    if (before > 0) ::munmap(start, before);
    const std::size_t after = reserve - before - length;
    if (after > 0) ::munmap(aligned + length, after);
    start = aligned;
    // Only advice: where the kernel has no huge pages (or they are switched off) the memory is the same.
    (void)::madvise(start, length, MADV_HUGEPAGE);
  }
  ImageMemory memory;
  memory.start_ = start;
  memory.length_ = length;
  return memory;
}

ImageMemory::ImageMemory(ImageMemory&& other) noexcept
    : start_(std::exchange(other.start_, nullptr)), length_(std::exchange(other.length_, 0)) {}

ImageMemory& ImageMemory::operator=(ImageMemory&& other) noexcept {
  if (this != &other) {
    release();
    start_ = std::exchange(other.start_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

ImageMemory::~ImageMemory() { release(); }

void ImageMemory::release() {
  if (start_ != nullptr) ::munmap(start_, length_);
  start_ = nullptr;
  length_ = 0;
}

}  // namespace kd::project
