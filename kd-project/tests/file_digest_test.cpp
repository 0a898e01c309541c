// The hash of a file taken beside its decryption: the same digest as taken at once, also when each part is
// overwritten as soon as the hash has passed it.
#include "file_digest.hpp"

#include "kd/hex.hpp"

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kd::project {
namespace {

TEST(FileDigest, SameDigestWhileThePassedBytesAreOverwritten) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 3 * mib + 12'345}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::string expected = fixture::sha256_hex(bytes);
    auto at_once = sha256_of(bytes);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(to_hex(*at_once), expected);

    FileDigest digest(bytes);
    // Overwrite in steps that do not match the hash's own.
    for (std::size_t end = 0; end < size;) {
      end = std::min(size, end + 700'001);
      digest.wait_for(end);
      std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0xAA});
    }
    digest.wait_for(size + 10);  // beyond the end: returns at the end
    auto beside = digest.result();
    ASSERT_TRUE(beside) << size;
    EXPECT_EQ(*beside, *at_once) << size;
  }
}

}  // namespace
}  // namespace kd::project
