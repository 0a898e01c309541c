// The .kdp container: header checks in their order, decryption, and tampering.
#include "kd/project/container.hpp"

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kd::project {
namespace {

using fixture::Bytes;

// Damages or seals containers and compares the kind of error that opening gives, with nullopt for
// success. Two routes are tried: open_kind opens into a separate result, while decrypt_in_place
// checks the header to learn the output size and then writes the image over the ciphertext. The
// offsets used throughout follow one layout: magic at 0, version at 4, reserved at 6, nonce at 8,
// ciphertext at 20 and a tag of 16 bytes at the end, so 36 bytes surround the image.
std::optional<ContainerErrorKind> open_kind(const Bytes& bytes) {
  auto r = open_project_container(bytes, built_in_project_key());
  if (r) return std::nullopt;
  return r.error().kind();
}

// The first four bytes are written without a check, so size must be at least 4. What follows the
// version stays zero, the tag included.
Bytes with_magic(std::size_t size) {
  Bytes b(size, 0);
  b[0] = 'K', b[1] = 'D', b[2] = 'P', b[3] = 0;
  if (size > 4) b[4] = 1;
  return b;
}

// Most cases break one field only. The 35 bytes carry the right magic but are one short of the
// smallest container, 36, so the length is what makes them damaged.
TEST(Container, HeaderChecksDecideTheKindInOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    ContainerErrorKind kind;
  };
  Bytes version2 = with_magic(40);
  version2[4] = 2;
  Bytes version2_truncated = with_magic(37);
  version2_truncated[4] = 2;
  Bytes reserved1 = with_magic(40);
  reserved1[6] = 1;
  Bytes version0 = with_magic(40);
  version0[4] = 0;
  // The reserved byte alone would give newer_version, as in reserved1; expecting damaged here
  // shows that version 0 is judged before it.
  version0[6] = 7;
  Bytes other_magic = with_magic(40);
  other_magic[2] = 'Q';
  const Case cases[] = {
      {"three bytes", Bytes{'K', 'D', 'P'}, ContainerErrorKind::not_project_file},
      {"other magic", other_magic, ContainerErrorKind::not_project_file},
      {"35 bytes", with_magic(35), ContainerErrorKind::damaged},
      {"version 2", version2, ContainerErrorKind::newer_version},
      {"version 2 at 37 bytes", version2_truncated, ContainerErrorKind::newer_version},
      {"reserved 1", reserved1, ContainerErrorKind::newer_version},
      {"version 0", version0, ContainerErrorKind::damaged},
      {"tag does not verify", with_magic(60), ContainerErrorKind::damaged},
  };
  for (const Case& c : cases) EXPECT_EQ(open_kind(c.bytes), c.kind) << c.name;
}

TEST(Container, Texts) {
  EXPECT_EQ(ContainerError::of(ContainerErrorKind::not_project_file).text(), "Not a Kelvando project file");
  EXPECT_EQ(ContainerError::of(ContainerErrorKind::newer_version).text(),
            "Project file was written by a newer version of Kelvando Studio");
  EXPECT_EQ(ContainerError::of(ContainerErrorKind::damaged).text(), "Project file is damaged");
}

// Decrypts the container where its ciphertext lies; the image is then at the ciphertext's place.
std::optional<ContainerErrorKind> decrypt_in_place(Bytes& sealed) {
  auto size = check_project_container_header(sealed);
  if (!size) return size.error().kind();
  // The output covers exactly the ciphertext, from behind the header up to the tag.
  const std::span<std::uint8_t> out(sealed.data() + container_header_size, *size);
  auto r = decrypt_project_container(sealed, built_in_project_key(), out);
  if (r) return std::nullopt;
  return r.error().kind();
}

TEST(Container, DecryptsWhatWasSealed) {
  const Bytes image = {1, 2, 3, 4, 5, 250, 0, 9};
  const Bytes sealed = fixture::seal_container(image);
  ASSERT_EQ(sealed.size(), image.size() + 36);
  auto plain = open_project_container(sealed, built_in_project_key());
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->view().begin(), plain->view().end()), image);

  Bytes large_image(300'000);
  for (std::size_t i = 0; i < large_image.size(); ++i) large_image[i] = static_cast<std::uint8_t>(i * 7);
  // Header and tag stay around the image after decrypting in place, so the comparison below cuts
  // both off.
  Bytes in_place = fixture::seal_container(large_image);
  ASSERT_EQ(decrypt_in_place(in_place), std::nullopt);
  EXPECT_EQ(Bytes(in_place.begin() + container_header_size, in_place.end() - container_tag_size), large_image);
}

// Decrypted in place part by part, each part announced before it is overwritten: the announcements cover the
// file in order up to its end, each comes while its bytes are still the ciphertext, and the image is the same
// as decrypted in one go, also for a changed byte.
TEST(Container, PartsAreAnnouncedBeforeTheyAreOverwritten) {
  // The sizes sit around the part size of 1 MiB: no part, a short one, one exactly full, a second
  // part of a single byte, and a shorter fourth part.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                           std::size_t{3'500'000}}) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const Bytes sealed = fixture::seal_container(image);
    for (bool changed : {false, true}) {
      Bytes whole = sealed;
      // The middle is a nonce byte for the empty image (36 / 2 = 18) and the first ciphertext byte
      // for five bytes (41 / 2 = 20).
      if (changed) whole[whole.size() / 2] ^= 0x10;
      Bytes parts = whole;
      // Both copies must be taken before the next call, which overwrites `whole`.
      const Bytes before = whole;
      const auto expected = decrypt_in_place(whole);
      std::vector<std::size_t> ends;
      bool still_ciphertext = true;
      const std::span<std::uint8_t> out(parts.data() + container_header_size, size);
      auto r = decrypt_project_container(parts, built_in_project_key(), out, [&](std::size_t end) {
        // Ends count from the start of the file, so the first part announced takes in the header
        // too.
        const std::size_t from = ends.empty() ? 0 : ends.back();
        still_ciphertext = still_ciphertext && std::equal(parts.begin() + static_cast<std::ptrdiff_t>(from),
                                                          parts.begin() + static_cast<std::ptrdiff_t>(end),
                                                          before.begin() + static_cast<std::ptrdiff_t>(from));
        ends.push_back(end);
      });
      EXPECT_EQ(r ? std::nullopt : std::optional(r.error().kind()), expected) << size << " " << changed;
      EXPECT_TRUE(still_ciphertext) << size;
      EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end())) << size;
      // The last end stops before the tag. An empty image brings no announcement, so the header
      // size stands in for it.
      EXPECT_EQ(ends.empty() ? container_header_size : ends.back(), container_header_size + size) << size;
      // Rounds up to whole parts: 3,500,000 + 1,048,575 = 4,548,575, which shifted by 20 gives 4.
      EXPECT_EQ(ends.size(), (size + (std::size_t{1} << 20) - 1) >> 20) << size;
      if (!changed) EXPECT_EQ(parts, whole) << size;
    }
  }
}

// Header and tag around nothing are a valid container: size 0 must count as success, not as too
// short.
TEST(Container, EmptyPlaintextOpens) {
  const Bytes sealed = fixture::seal_container({});
  ASSERT_EQ(sealed.size(), 36u);
  auto plain = open_project_container(sealed, built_in_project_key());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(Container, AnyChangedByteIsRefused) {
  const Bytes image(100, 0x5a);
  const Bytes sealed = fixture::seal_container(image);
  // Header bytes fail at the magic or version checks (or the tag); nonce, ciphertext and tag as damaged.
  for (std::size_t at : {0, 3, 4, 5, 6, 7, 8, 19, 20, 60, 119, 120, 135}) {
    Bytes changed = sealed;
    changed[at] ^= 0x01;
    // Below byte 8 the kind depends on the field hit: byte 4 turns into version 0, which is
    // damaged, byte 6 into reserved 1, which is newer_version.
    EXPECT_TRUE(open_kind(changed).has_value()) << "byte " << at;
    if (at >= 8) {
      EXPECT_EQ(open_kind(changed), ContainerErrorKind::damaged) << "byte " << at;
      EXPECT_EQ(decrypt_in_place(changed), ContainerErrorKind::damaged) << "byte " << at << " in place";
    }
  }
}

}  // namespace
}  // namespace kd::project
