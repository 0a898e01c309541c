// Memory of its own for a project file and the image decrypted in it: mapped apart from the heap, in huge
// pages where the kernel gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kd::project {

// Owns `size` bytes or a little more (zero when had); unmapped when dropped, or kept wiped for the next small
// file (release_kept_load_memory). The holder wipes what it wrote that must not outlive it.
class ImageMemory {
 public:
  ImageMemory() = default;
  // Nothing when the memory cannot be had. A size of 0 still gives memory of one byte.
  static std::optional<ImageMemory> allocate(std::size_t size);

  ImageMemory(ImageMemory&& other) noexcept;
  ImageMemory& operator=(ImageMemory&& other) noexcept;
  ~ImageMemory();

  std::uint8_t* get() const { return start_; }
  explicit operator bool() const { return start_ != nullptr; }

 private:
  void release();
  std::uint8_t* start_ = nullptr;  // a mapping of `length_` bytes, a whole number of pages
  std::size_t length_ = 0;
};

}  // namespace kd::project
