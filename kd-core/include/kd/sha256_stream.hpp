// SHA-256 computed piece by piece, for files hashed or received without holding them whole.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace kd {

class Sha256Stream {
 public:
  Sha256Stream();
  void add(std::string_view bytes);
  // 64 lower-case hex digits, or empty when the digest failed (no memory for it); the stream is used up.
  std::string finish_hex();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  bool failed_ = false;
};

}  // namespace kd
