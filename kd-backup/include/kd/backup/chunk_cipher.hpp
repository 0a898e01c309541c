// AES-256-GCM of the archive body, one 1 MiB chunk at a time, with the header as associated data.
#pragma once

#include "kd/backup/archive_format.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/backup/key_derivation.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kd::backup {

class ChunkCipher {
 public:
  // The key schedule is made from the key (which the caller then wipes); the header bytes are copied as the
  // associated data. `first_chunk` is 0 for an archive; tests start near the limit.
  static Result<ChunkCipher, BackupError> create(const BackupKey& key,
                                                 std::span<const std::uint8_t, nonce_prefix_size> nonce_prefix,
                                                 std::span<const std::uint8_t> header, std::uint32_t first_chunk = 0);
  ChunkCipher(ChunkCipher&&) noexcept;
  ChunkCipher& operator=(ChunkCipher&&) noexcept;
  ~ChunkCipher();

  // Encrypts the chunk in place and fills the tag. The nonce is the prefix, the chunk number (4 bytes, big
  // endian) and the last flag. Chunk number 4,294,967,295 is Format "The backup is too large".
  Result<void, BackupError> encrypt(std::span<std::uint8_t> chunk, bool last,
                                    std::span<std::uint8_t, gcm_tag_size> tag);

  std::uint32_t next_chunk() const { return counter_; }
  // Wipes the key schedule.
  void wipe();

 private:
  ChunkCipher() = default;
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  std::array<std::uint8_t, nonce_prefix_size> prefix_{};
  std::vector<std::uint8_t> aad_;
  std::uint32_t counter_ = 0;
};

}  // namespace kd::backup
