// The archive key: scrypt of the password with the header's salt and parameters, and its wiping.
#pragma once

#include "kd/backup/backup_error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kd::backup {

struct ScryptParams {
  std::uint8_t log2n = 17;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};
// What every archive this writer makes uses.
inline constexpr ScryptParams archive_scrypt_params{};

inline constexpr std::size_t backup_key_size = 32;

// 32 key bytes, wiped when the key goes away.
class BackupKey {
 public:
  BackupKey() = default;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  BackupKey(BackupKey&& other) noexcept;
  BackupKey& operator=(BackupKey&& other) noexcept;
  ~BackupKey();

  std::span<std::uint8_t, backup_key_size> bytes() { return bytes_; }
  std::span<const std::uint8_t, backup_key_size> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, backup_key_size> bytes_{};
};

// Format "Unsupported key derivation parameters" for parameters outside what scrypt can take, Format
// "Key derivation failed" when the computation fails.
Result<BackupKey, BackupError> derive_backup_key(std::string_view password, std::span<const std::uint8_t> salt,
                                                 ScryptParams params);

// Wipes memory that held a secret, in a way the compiler does not remove.
void wipe_secret(void* data, std::size_t size);

}  // namespace kd::backup
