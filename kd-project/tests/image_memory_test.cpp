// Memory of a project file and its image: zeroed, writable over its whole size, aligned when large, and moved
// without a copy.
#include "image_memory.hpp"

#include "kd/project/load_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace kd::project {
namespace {

constexpr std::size_t mib = 1024 * 1024;

TEST(ImageMemory, WholeSizeIsZeroedAndWritable) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4097}, 2 * mib - 1, 2 * mib,
                           2 * mib + 1, 5 * mib + 3}) {
    auto memory = ImageMemory::allocate(size);
    ASSERT_TRUE(memory) << size;
    ASSERT_TRUE(*memory) << size;
    std::uint8_t* bytes = memory->get();
    const std::size_t usable = size == 0 ? 1 : size;
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < usable; ++i) nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    for (std::size_t i = 0; i < usable; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(bytes[usable - 1], static_cast<std::uint8_t>((usable - 1) * 7)) << size;
    // Large memory starts on a huge page boundary, so that the kernel can back it with huge pages.
    if (size >= 2 * mib) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % (2 * mib), 0u) << size;
  }
}

TEST(ImageMemory, MovesKeepTheBytes) {
  auto memory = ImageMemory::allocate(3 * mib);
  ASSERT_TRUE(memory);
  std::uint8_t* bytes = memory->get();
  bytes[3 * mib - 1] = 42;
  ImageMemory moved(std::move(*memory));
  EXPECT_FALSE(*memory);
  EXPECT_EQ(moved.get(), bytes);
  ImageMemory other;
  EXPECT_FALSE(other);
  other = std::move(moved);
  EXPECT_EQ(other.get(), bytes);
  EXPECT_EQ(other.get()[3 * mib - 1], 42);
  other = *ImageMemory::allocate(10);  // the first memory goes back here
  EXPECT_NE(other.get(), nullptr);
}

// Small memory given back is kept for the next file of about its size: whoever has it next finds only zeros,
// whichever size it asked for, and after the hand-back fresh memory comes again.
TEST(ImageMemory, MemoryGivenBackComesAgainWiped) {
  constexpr std::size_t kib = 1024;
  for (std::size_t size : {std::size_t{100} * kib, std::size_t{1}, std::size_t{2} * mib - 4 * kib}) {
    for (std::size_t again : {size, size - size / 5, size + 3 * kib}) {
      {
        auto memory = ImageMemory::allocate(size);
        ASSERT_TRUE(memory) << size;
        std::memset(memory->get(), 0xAB, size);
      }
      auto next = ImageMemory::allocate(again);
      ASSERT_TRUE(next) << again;
      std::size_t nonzero = 0;
      for (std::size_t i = 0; i < again; ++i) nonzero += next->get()[i] != 0;
      EXPECT_EQ(nonzero, 0u) << size << " then " << again;
    }
  }
  release_kept_load_memory();
  auto fresh = ImageMemory::allocate(100 * kib);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->get()[100 * kib - 1], 0);
}

}  // namespace
}  // namespace kd::project
