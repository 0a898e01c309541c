// scrypt through OpenSSL, with the memory limit raised to what the parameters need.
#include "kd/backup/key_derivation.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>

namespace kd::backup {

namespace {

constexpr std::uint64_t max_r_times_p = (1ULL << 30) - 1;

bool mul_fits(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

void wipe_secret(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

BackupKey::BackupKey(BackupKey&& other) noexcept : bytes_(other.bytes_) { wipe_secret(other.bytes_.data(), other.bytes_.size()); }

BackupKey& BackupKey::operator=(BackupKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe_secret(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

BackupKey::~BackupKey() { wipe_secret(bytes_.data(), bytes_.size()); }

Result<BackupKey, BackupError> derive_backup_key(std::string_view password, std::span<const std::uint8_t> salt,
                                                 ScryptParams params) {
  const auto unsupported = [] { return BackupError::format("Unsupported key derivation parameters"); };
  if (params.log2n >= 64 || params.r == 0 || params.p == 0) return unsupported();
  const std::uint64_t n = 1ULL << params.log2n;
  std::uint64_t block = 0, v_bytes = 0, b_bytes = 0;
  if (!mul_fits(params.r, 128, block) || !mul_fits(block, n, v_bytes)) return unsupported();
  if (static_cast<std::uint64_t>(params.r) * params.p > max_r_times_p) return unsupported();
  if (!mul_fits(block, params.p, b_bytes)) return unsupported();
  // OpenSSL counts the work area as 128 r (N + 2) bytes plus the 128 r p bytes of B; its default limit of
  // 32 MiB is below what log2N 17 with r 8 needs, so the limit is exactly what these parameters take.
  std::uint64_t maxmem = 0;
  if (!mul_fits(block, n + 2, maxmem) || __builtin_add_overflow(maxmem, b_bytes, &maxmem)) return unsupported();
  if (maxmem > std::numeric_limits<std::uint64_t>::max() - 1024) return unsupported();

  BackupKey key;
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, params.r, params.p, maxmem + 1024,
                     key.bytes().data(), key.bytes().size()) != 1) {
    return BackupError::format("Key derivation failed");  // the key's destructor wipes what was written
  }
  return key;
}

}  // namespace kd::backup
