// Protecting secrets with AES-256-GCM under the machine key; the blob format is versioned.
#include "kd/win/dpapi.hpp"

#include "machine_key.hpp"
#include "path_setting.hpp"

#include "kd/crypto_algorithms.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace kd::win {
namespace {

// Blob: "KDM" and the version byte, 8 bytes naming the key (the start of its SHA-256), the 12-byte nonce,
// the ciphertext and the 16-byte tag. The header and the label are the associated data.
constexpr std::string_view blob_magic = "KDM";
// Any change of the blob layout needs a new number here, since dpapi_transform_with_key refuses
// every version but this one.
constexpr unsigned char blob_version = 1;
constexpr std::size_t key_id_bytes = 8;
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
// 4 + 8 = 12 bytes, so the nonce starts at 12 and the ciphertext at 24.
constexpr std::size_t header_bytes = 4 + key_id_bytes;
constexpr std::uint64_t max_transform_bytes = 0xFFFFFFFFull;  // lengths must fit in 32 bits
// OpenSSL takes lengths as int, and 1 << 30 fits in one; 3 GiB of input goes through in three
// calls.
constexpr int chunk_bytes = 1 << 30;

detail::PathSetting key_path_setting{default_machine_key_path};

IoError invalid(std::string text) { return IoError::of_kind(IoKind::invalid_data, std::move(text)); }

// Lets a blob made with another key be recognised before decryption, without storing the key
// itself.
std::string key_id(const detail::MachineKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), key_id_bytes);
}

// Frees the context on every return path. The pointer is null when allocation fails, so users test
// it first.
struct CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

// Feeds input of any length in chunks. A null out marks associated data, which is authenticated
// but produces no output. GCM output is as long as its input, so the same offset serves both
// sides; empty input makes no call and succeeds.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, std::string_view in) {
  std::size_t done = 0;
  while (done < in.size()) {
    int n = static_cast<int>(std::min<std::size_t>(chunk_bytes, in.size() - done));
    int written = 0;
    auto src = reinterpret_cast<const unsigned char*>(in.data() + done);
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written, src, n)
                     : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written, src, n);
    if (ok != 1) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Result<std::string, IoError> protect(const detail::MachineKey& key, std::string_view data, std::string_view entropy) {
  std::string blob(blob_magic);
  blob.push_back(static_cast<char>(blob_version));
  blob += key_id(key);
  unsigned char nonce[nonce_bytes];
  // GCM breaks down when a nonce repeats under one key, so each blob draws a fresh one and a
  // failure here must stop the encryption.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return IoError::of_kind(IoKind::other, "no random bytes");
  // Copied before the nonce is appended, so it holds exactly the 12 bytes that unprotect will feed
  // as associated data.
  std::string header = blob;
  blob.append(reinterpret_cast<char*>(nonce), sizeof nonce);
  std::size_t body_at = blob.size();
  // Sized before out is taken, because a later resize could move the buffer. 100 bytes of data
  // give 24 + 100 + 16 = 140.
  blob.resize(body_at + data.size() + tag_bytes);
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  CipherCtx c;
  int final_len = 0;
  // The order is fixed: header, then label, then data, and the tag can be fetched only after the
  // final call. unprotect must feed the same sequence or the tag will not match.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx.get(), kd::crypto::aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      !update(c.ctx.get(), true, nullptr, header) || !update(c.ctx.get(), true, nullptr, entropy) ||
      !update(c.ctx.get(), true, out + body_at, data) ||
      EVP_EncryptFinal_ex(c.ctx.get(), out + body_at + data.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, out + body_at + data.size()) != 1)
    return IoError::of_kind(IoKind::other, "encryption failed");
  return blob;
}

// The caller must have checked that the blob has at least 12 + 12 + 16 = 40 bytes; with fewer, the
// size arithmetic below would wrap around.
Result<std::string, IoError> unprotect(const detail::MachineKey& key, std::string_view blob, std::string_view entropy) {
  auto header = blob.substr(0, header_bytes);
  auto nonce = reinterpret_cast<const unsigned char*>(blob.data() + header_bytes);
  auto body = blob.substr(header_bytes + nonce_bytes, blob.size() - header_bytes - nonce_bytes - tag_bytes);
  // Copied because the control call takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - tag_bytes));
  std::string plain(body.size(), '\0');
  CipherCtx c;
  int final_len = 0;
  // The final call compares the tag, which therefore has to be set before it. Until then the bytes
  // in plain are unverified.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx.get(), kd::crypto::aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            update(c.ctx.get(), false, nullptr, header) && update(c.ctx.get(), false, nullptr, entropy) &&
            update(c.ctx.get(), false, reinterpret_cast<unsigned char*>(plain.data()), body) &&
            EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + plain.size(), &final_len) == 1;
  if (!ok) {
    // Decrypted bytes that failed the check must not linger in memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return invalid("the protected data cannot be decrypted (wrong label, or the data was changed)");
  }
  return plain;
}

}  // namespace

std::filesystem::path machine_key_path() { return key_path_setting.get(); }

void set_machine_key_path(std::filesystem::path path) { key_path_setting.set(std::move(path)); }

Result<std::string, IoError> dpapi_transform(std::string_view data, std::string_view entropy, bool local_machine,
                                             bool protect_data) {
  return dpapi_transform_with_key(machine_key_path(), data, entropy, local_machine, protect_data);
}

// Protecting loads the key and builds a new blob. The other direction checks size, magic, version
// and key id in that order, so each failure gets its own message before any decryption starts.
// local_machine matters only when protecting.
Result<std::string, IoError> dpapi_transform_with_key(const std::filesystem::path& key_file, std::string_view data,
                                                      std::string_view entropy, bool local_machine, bool protect_data) {
  if (data.size() > max_transform_bytes || entropy.size() > max_transform_bytes)
    return IoError::of_kind(IoKind::other, "data too large");
  if (protect_data) {
    if (!local_machine) return IoError::of_kind(IoKind::invalid_input, "only machine-scope protection is available");
    KD_TRY(auto key, detail::load_machine_key(key_file, true));
    auto blob = protect(key, data, entropy);
    // The result is held in blob first so that the key is wiped on failure as well as on success.
    OPENSSL_cleanse(key.data(), key.size());
    return blob;
  }
  // The size test comes first and makes the fixed offsets read below valid. Exactly 40 bytes is
  // allowed: that is protected empty data.
  if (data.size() < header_bytes + nonce_bytes + tag_bytes || data.substr(0, blob_magic.size()) != blob_magic)
    return invalid("the data is not protected data of this system");
  auto version = static_cast<unsigned char>(data[blob_magic.size()]);
  if (version != blob_version) return invalid(fmt::format("protected data of version {} is not supported", version));
  // Passes false where protecting passes true: a newly made key could not open an existing blob.
  KD_TRY(auto key, detail::load_machine_key(key_file, false));
  if (data.substr(4, key_id_bytes) != key_id(key)) {
    OPENSSL_cleanse(key.data(), key.size());
    return invalid("the data was protected with another machine key");
  }
  auto plain = unprotect(key, data, entropy);
  OPENSSL_cleanse(key.data(), key.size());
  return plain;
}

// Computes HMAC-SHA256 of the label under the machine key, so the same key and label give the same
// 32 bytes each time and the secret need not be stored. Another label gives an unrelated secret.
Result<std::string, IoError> derive_machine_secret(std::string_view label, bool create) {
  KD_TRY(auto key, detail::load_machine_key(machine_key_path(), create));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  bool ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(label.data()),
                 label.size(), mac, &mac_len) != nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return IoError::of_kind(IoKind::other, "cannot derive a secret from the machine key");
  std::string secret(reinterpret_cast<const char*>(mac), mac_len);
  // The caller's copy is in secret; the stack copy is wiped.
  OPENSSL_cleanse(mac, sizeof mac);
  return secret;
}

}  // namespace kd::win
