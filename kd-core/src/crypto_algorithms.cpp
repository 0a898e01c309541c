// The algorithms fetched once. Should a fetch fail (no default provider), the implicit form stays usable:
// it fails or succeeds at each init as it would have without this.
#include "kd/crypto_algorithms.hpp"

#include <openssl/evp.h>

namespace kd::crypto {

const EVP_MD* sha256() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

}  // namespace kd::crypto
