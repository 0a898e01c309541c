// One GCM context per archive: the key schedule is set once, each chunk sets only its nonce.
#include "kd/backup/chunk_cipher.hpp"

#include "kd/crypto_algorithms.hpp"

#include <openssl/evp.h>

#include <climits>

namespace kd::backup {

namespace {
// Encrypts the archive chunk by chunk with AES-256-GCM and returns a tag for each. create fixes
// the key, the nonce prefix and the header; encrypt then builds a nonce from the prefix, a running
// number and a last flag, so chunks must be encrypted in the order they are stored. After wipe the
// context is gone and encrypt reports an error.
constexpr std::size_t nonce_size = 12;
BackupError encryption_failed() { return BackupError::io("Encryption failed"); }
}  // namespace

void ChunkCipher::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }  // cleanses

ChunkCipher::ChunkCipher(ChunkCipher&&) noexcept = default;
ChunkCipher& ChunkCipher::operator=(ChunkCipher&&) noexcept = default;
ChunkCipher::~ChunkCipher() = default;

Result<ChunkCipher, BackupError> ChunkCipher::create(const BackupKey& key,
                                                     std::span<const std::uint8_t, nonce_prefix_size> nonce_prefix,
                                                     std::span<const std::uint8_t> header, std::uint32_t first_chunk) {
  ChunkCipher c;
  c.ctx_.reset(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, then the nonce length, then the key; the nonce itself is left for
  // encrypt.
  if (!c.ctx_ || EVP_EncryptInit_ex(c.ctx_.get(), kd::crypto::aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx_.get(), nullptr, nullptr, key.bytes().data(), nullptr) != 1) {
    return encryption_failed();
  }
  std::copy(nonce_prefix.begin(), nonce_prefix.end(), c.prefix_.begin());
  c.aad_.assign(header.begin(), header.end());
  c.counter_ = first_chunk;
  return c;
}

Result<void, BackupError> ChunkCipher::encrypt(std::span<std::uint8_t> chunk, bool last,
                                               std::span<std::uint8_t, gcm_tag_size> tag) {
  if (!ctx_) return encryption_failed();
  // Stops before the chunk number could wrap, because a repeated nonce under one key breaks GCM.
  if (counter_ == chunk_number_limit) return BackupError::format("The backup is too large");
  if (chunk.size() > static_cast<std::size_t>(INT_MAX) || aad_.size() > static_cast<std::size_t>(INT_MAX)) {
    return encryption_failed();
  }
  std::array<std::uint8_t, nonce_size> nonce{};
  std::copy(prefix_.begin(), prefix_.end(), nonce.begin());
  // The number fills bytes 7 to 10 and the flag byte 11. Chunk 258 as the last one ends in 00 00
  // 01 02 01. With the number in the nonce, moved or missing chunks fail to authenticate.
  nonce[7] = static_cast<std::uint8_t>(counter_ >> 24);
  nonce[8] = static_cast<std::uint8_t>(counter_ >> 16);
  nonce[9] = static_cast<std::uint8_t>(counter_ >> 8);
  nonce[10] = static_cast<std::uint8_t>(counter_);
  nonce[11] = last ? 1 : 0;
  int len = 0;
  // The update without an output buffer adds the header as authenticated data, which must come
  // before the chunk's bytes. The chunk is encrypted in place at equal length, and the tag can be
  // read only after the final call.
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), nullptr, &len, aad_.data(), static_cast<int>(aad_.size())) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), chunk.data(), &len, chunk.data(), static_cast<int>(chunk.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_.get(), chunk.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size), tag.data()) != 1) {
    return encryption_failed();
  }
  ++counter_;
  return {};
}

void ChunkCipher::wipe() { ctx_.reset(); }

}  // namespace kd::backup
