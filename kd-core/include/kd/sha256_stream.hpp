// SHA-256 computed piece by piece, for files hashed or received without holding them whole.
#pragma once

#include "kd/crypto_algorithms.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace kd::manager {

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), kd::crypto::sha256(), nullptr);
  }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // 64 lower-case hex digits; the stream is used up.
  std::string finish_hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace kd::manager
