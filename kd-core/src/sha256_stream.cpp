// A piecewise SHA-256 on OpenSSL's EVP, with the digest fetched once.
#include "kd/sha256_stream.hpp"

#include "kd/crypto_algorithms.hpp"
#include "kd/hex.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <span>

namespace kd {

// Hashes bytes handed over in pieces and returns the digest as hex. One flag carries any failure
// forward: once it is set, add() does nothing and finish_hex() returns an empty string. A
// successful finish sets it too, so each object yields one digest.
void Sha256Stream::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  failed_ = !ctx_ || EVP_DigestInit_ex(ctx_.get(), crypto::sha256(), nullptr) != 1;
}

void Sha256Stream::add(std::string_view bytes) {
  failed_ = failed_ || EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1;
}

std::string Sha256Stream::finish_hex() {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return {};
  failed_ = true;  // used up
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace kd
