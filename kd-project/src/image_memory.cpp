// Memory for a project file and its image: an anonymous mapping, aligned to huge pages when it is large; small
// mappings given back are kept, wiped, for the next file of about their size.
#include "image_memory.hpp"

#include "kd/project/load_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace kd::project {

namespace {

// A project file of many megabytes read into memory of small pages faults once per 4 KiB page on the read,
// and the engine's walk over the image misses the translation cache on most of them; memory of 2 MiB pages
// takes a few dozen faults. Smaller memory is not worth aligning.
constexpr std::size_t huge_page_bytes = std::size_t{2} * 1024 * 1024;

std::size_t rounded_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// A small mapping given back stays mapped, its pages resident and wiped, until a file of about its size comes
// (at most a quarter larger than asked) or release_kept_load_memory hands them all back. The next load of a
// small project then neither maps memory nor faults once per page as its file is read, and giving the memory
// back costs no unmap, whose flush of the translation caches interrupts every core our threads run on.
constexpr std::size_t kept_count_most = 16;
constexpr std::size_t kept_bytes_most = std::size_t{8} * 1024 * 1024;

struct KeptMapping {
  std::uint8_t* start;
  std::size_t length;
};

struct KeptMappings {
  std::mutex mutex;
  std::vector<KeptMapping> list;
  std::size_t bytes = 0;
};

// Never destroyed: memory may come back from a thread that outlives the statics' destructors.
KeptMappings& kept() {
  static auto* const mappings = new KeptMappings;
  return *mappings;
}

std::optional<KeptMapping> take_kept(std::size_t length) {
  KeptMappings& k = kept();
  std::lock_guard guard(k.mutex);
  auto best = k.list.end();
  for (auto it = k.list.begin(); it != k.list.end(); ++it) {
    if (it->length < length || it->length - length > length / 4) continue;
    if (best == k.list.end() || it->length < best->length) best = it;
  }
  if (best == k.list.end()) return std::nullopt;
  const KeptMapping taken = *best;
  k.list.erase(best);
  k.bytes -= taken.length;
  return taken;
}

// False when the mapping is not kept (the caller unmaps it).
bool keep(std::uint8_t* start, std::size_t length) {
  if (length >= huge_page_bytes) return false;
  KeptMappings& k = kept();
  {
    std::lock_guard guard(k.mutex);
    if (k.list.size() >= kept_count_most || k.bytes + length > kept_bytes_most) return false;
  }
  // Outside the lock: the wipe is the longest part, and the memory is nobody else's until listed.
  std::memset(start, 0, length);
  std::lock_guard guard(k.mutex);
  if (k.list.size() >= kept_count_most || k.bytes + length > kept_bytes_most) return false;
  k.list.push_back({start, length});
  k.bytes += length;
  return true;
}

}  // namespace

void release_kept_load_memory() {
  std::vector<KeptMapping> list;
  {
    KeptMappings& k = kept();
    std::lock_guard guard(k.mutex);
    list.swap(k.list);
    k.bytes = 0;
  }
  for (const KeptMapping& m : list) ::munmap(m.start, m.length);
}

std::optional<ImageMemory> ImageMemory::allocate(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t wanted = size == 0 ? 1 : size;
  if (wanted > SIZE_MAX - 2 * huge_page_bytes) return std::nullopt;
  const bool huge = wanted >= huge_page_bytes;
  const std::size_t length = rounded_up(wanted, huge ? huge_page_bytes : page);
  if (!huge) {
    if (auto taken = take_kept(length)) {
      ImageMemory memory;
      memory.start_ = taken->start;
      memory.length_ = taken->length;
      return memory;
    }
  }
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
  if (start_ != nullptr && !keep(start_, length_)) ::munmap(start_, length_);
  start_ = nullptr;
  length_ = 0;
}

}  // namespace kd::project
