// The material of a new IDE key: id and secret forms, the digest kept in place of the secret, and the
// random source's failure.
#include "publish/keys/pairing_key_material.hpp"
#include "publish/keys/pairing_proof.hpp"
#include "publish/pairing_vectors.hpp"

#include "versions/folder_build.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace kd::manager {
namespace {

TEST(PairingKeyMaterial, Base64urlWithoutPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0xfb}, "-w"},
      {{0xfb, 0xff}, "-_8"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      {std::vector<std::uint8_t>(32, 0xff), "__________________________________________8"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_unpadded(c.bytes), c.text);
}

TEST(PairingKeyMaterial, FromBytes) {
  std::array<std::uint8_t, key_id_bytes> id{};
  std::array<std::uint8_t, key_secret_bytes> secret{};
  std::iota(id.begin(), id.end(), std::uint8_t{0xf8});
  std::iota(secret.begin(), secret.end(), std::uint8_t{0});
  const NewKeyMaterial key = key_material_from_bytes(id, secret);
  EXPECT_EQ(key.key_id, "f8f9fafbfcfdfeff");
  EXPECT_EQ(key.secret.view(), testing::nonce);  // the same 32 bytes
  // sha256 of the 43 characters, not of the bytes
  EXPECT_EQ(key.secret_sha256, "ea866a757e4c38babfa8127cbe9a409d3e1f93a00ff1488ff735fcf917afffd0");
}

TEST(PairingKeyMaterial, FromTheSystemGenerator) {
  auto a = new_key_material(system_random_fill);
  auto b = new_key_material(system_random_fill);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_lower_hex_digits(a->key_id, 16));
  EXPECT_TRUE(is_base64url_32(a->secret.view()));
  EXPECT_EQ(a->secret_sha256, sha256_hex(a->secret.view()));
  EXPECT_NE(a->key_id, b->key_id);
  EXPECT_NE(a->secret.view(), b->secret.view());
}

TEST(PairingKeyMaterial, GeneratorFailure) {
  auto key = new_key_material(testing::failing_random);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "no entropy");
}

}  // namespace
}  // namespace kd::manager
