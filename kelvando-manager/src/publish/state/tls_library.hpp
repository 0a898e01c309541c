// What the TLS identity and the server TLS configurations share of the TLS library: owning pointers of its
// objects and its last error as a message.
#pragma once

#include "kd/result.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kd::manager {

template <class T, void (*Free)(T*)>
struct OpensslFree {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<X509, X509_free>>;

// The library's text of its last error ("unknown error" when it left none); its error queue is emptied.
std::string openssl_error_text();
inline ErrorText openssl_error() { return ErrorText::of(openssl_error_text()); }

}  // namespace kd::manager
