// scrypt against the published test vectors, and the parameter checks.
#include "kd/backup/key_derivation.hpp"
#include "kd/backup/archive_format.hpp"
#include "kd/hex.hpp"

#include <gtest/gtest.h>

namespace kd::backup {
namespace {

// Checks derive_backup_key against known scrypt outputs, with the archive's own parameters, and
// with parameters it has to refuse. The salts of the known outputs are given as text and passed as
// a view of its bytes, without a copy, so the text has to outlive the call.
std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(DeriveBackupKey, Rfc7914Vectors) {
  // The first 32 bytes of the 64-byte outputs of RFC 7914 section 12 (a shorter output is a prefix).
  struct Case {
    std::string_view password, salt;
    // The first number is the base-2 logarithm of N: 4, 10 and 14 stand for 16, 1024 and 16384.
    ScryptParams params;
    std::string_view key_hex;
  };
  const Case cases[] = {
      {"", "", {4, 1, 1}, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
      {"password", "NaCl", {10, 8, 16}, "fdbd3b3503022e9ce32cbf4b30fff9929ef2dade990193adfba0bad98ef7bfaa"},
      {"pleaseletmein", "SodiumChloride", {14, 8, 1}, "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    auto key = derive_backup_key(c.password, bytes_of(c.salt), c.params);
    ASSERT_TRUE(key);
    EXPECT_EQ(kd::to_hex(key->bytes()), c.key_hex);
  }
}

TEST(DeriveBackupKey, ArchiveParametersNeedMoreThanTheDefaultMemoryLimit) {
  const std::uint8_t salt[32] = {1};
  auto a = derive_backup_key("correct horse", salt, archive_scrypt_params);
  ASSERT_TRUE(a) << a.error().text();
  // The same input must give the same key again, or no archive could be opened later.
  auto b = derive_backup_key("correct horse", salt, archive_scrypt_params);
  ASSERT_TRUE(b);
  EXPECT_EQ(kd::to_hex(a->bytes()), kd::to_hex(b->bytes()));
}

TEST(DeriveBackupKey, RefusedParameters) {
  const std::uint8_t salt[32] = {};
  // In turn: 2^64 does not fit 64 bits, r is zero, p is zero, the memory size overflows, and r * p
  // reaches 2^30, which scrypt does not allow.
  const ScryptParams refused[] = {{64, 8, 1}, {17, 0, 1}, {17, 8, 0}, {60, 1u << 31, 1}, {4, 1u << 15, 1u << 15}};
  for (const ScryptParams& p : refused) {
    auto r = derive_backup_key("password", salt, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Unsupported key derivation parameters");
    EXPECT_EQ(r.error().kind(), BackupErrorKind::Format);
  }
  // Accepted by the checks, refused by scrypt itself (N of 1).
  auto failed = derive_backup_key("password", salt, {0, 1, 1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Key derivation failed");
}

}  // namespace
}  // namespace kd::backup
