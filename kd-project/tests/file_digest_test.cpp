// The hash of a file taken while it is read and decrypted: the same digest as taken at once, also when each
// part is overwritten as soon as the hash has passed it, and when the read moved the file to larger memory.
#include "file_digest.hpp"

#include "kd/hex.hpp"
#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kd::project {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

std::vector<std::uint8_t> bytes_of(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

TEST(FileDigest, SameDigestWhileThePassedBytesAreOverwritten) {
  for (const bool on_a_thread : {true, false})
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 3 * mib + 12'345}) {
    SCOPED_TRACE(on_a_thread ? "on a thread" : "at the finish");
    std::vector<std::uint8_t> bytes = bytes_of(size);
    const auto at_once = sha256_of(bytes);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(to_hex(*at_once), fixture::sha256_hex(bytes)) << size;

    FileDigest digest(on_a_thread);
    // The parts arrive in other steps than the hash's own.
    for (std::size_t arrived = 0; arrived < size;) {
      arrived = std::min(size, arrived + 900'001);
      digest.arrived(bytes.data(), arrived);
    }
    digest.finish(bytes.data(), size);
    for (std::size_t end = 0; end < size;) {
      end = std::min(size, end + 700'001);
      digest.wait_for(end);
      std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0xAA});
    }
    digest.wait_for(size + 10);  // beyond the end: returns at the end
    const auto beside = digest.result();
    ASSERT_TRUE(beside) << size;
    EXPECT_EQ(*beside, *at_once) << size;
  }
}

// The read gives up its memory for a larger one: the hash starts again on the new memory.
TEST(FileDigest, StartsAgainAfterTheMemoryMoved) {
  const std::vector<std::uint8_t> first = bytes_of(3 * mib);
  std::vector<std::uint8_t> moved = first;
  moved.resize(5 * mib, 0x42);
  std::vector<std::uint8_t> old_memory = first;
  FileDigest digest;
  digest.arrived(old_memory.data(), 2 * mib);
  digest.arrived(old_memory.data(), 3 * mib);
  digest.leaving();
  std::fill(old_memory.begin(), old_memory.end(), std::uint8_t{0});  // gone
  digest.leaving();  // told twice: the same
  digest.arrived(moved.data(), 3 * mib);
  digest.arrived(moved.data(), 5 * mib);
  digest.finish(moved.data(), moved.size());
  const auto result = digest.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(to_hex(*result), fixture::sha256_hex(moved));
}

TEST(FileDigest, StopsWhenDroppedBeforeTheEnd) {
  const std::vector<std::uint8_t> bytes = bytes_of(4 * mib);
  {
    FileDigest digest;
    digest.arrived(bytes.data(), 2 * mib);
  }  // never finished: the thread is stopped and joined
  FileDigest digest;
  digest.finish(bytes.data(), 0);
  const auto empty = digest.result();
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_hex(*empty), fixture::sha256_hex({}));
}

}  // namespace
}  // namespace kd::project
