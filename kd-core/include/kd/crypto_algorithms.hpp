// SHA-256 and AES-256-GCM fetched once from the default provider and kept until the process ends.
//
// A digest or cipher named at each use (EVP_sha256(), EVP_aes_256_gcm()) is looked up again in the
// providers' tables at every init, under a lock the whole process shares: threads that hash or decrypt at
// once wait on each other there. Every init in this code takes these instead.
#pragma once

#include <openssl/types.h>

namespace kd::crypto {

const EVP_MD* sha256();
const EVP_CIPHER* aes_256_gcm();

}  // namespace kd::crypto
