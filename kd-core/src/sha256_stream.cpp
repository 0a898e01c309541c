// The end of a piecewise SHA-256.
#include "publish/staging/sha256_stream.hpp"

#include "kd/hex.hpp"

#include <cstdint>

namespace kd::manager {

std::string Sha256Stream::finish_hex() {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &length);
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace kd::manager
