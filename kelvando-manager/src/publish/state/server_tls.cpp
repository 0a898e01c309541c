// Making the server TLS configurations of the connection threads.
#include "publish/state/server_tls.hpp"

#include "publish/state/tls_library.hpp"

#include <fmt/format.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace kd::manager {

namespace {

namespace ssl = boost::asio::ssl;

constexpr std::string_view alpn_protocol = "http/1.1";

// Session ticket keys: their name, their MAC key and their encryption key.
constexpr std::size_t ticket_keys_size = 80;

// Wiped when dropped.
struct TicketKeys {
  std::array<unsigned char, ticket_keys_size> bytes{};
  ~TicketKeys() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

ErrorText not_valid(std::string_view why) {
  return ErrorText::of(fmt::format("The publish TLS certificate is not valid ({})", why));
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
  static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static_assert(sizeof ours == 1 + alpn_protocol.size());
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, ours, sizeof ours, offered, offered_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A new library context with the same configuration file as the process's own (its providers and TLS
// defaults); without a readable one, the default provider is loaded on first use, as it is there.
Result<OSSL_LIB_CTX*, ErrorText> new_library() {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  if (!library) return openssl_error();
  char* config = CONF_get1_default_config_file();
  if (config && ::access(config, R_OK) == 0 && OSSL_LIB_CTX_load_config(library, config) != 1) {
    std::string why = openssl_error_text();
    OPENSSL_free(config);
    OSSL_LIB_CTX_free(library);
    return ErrorText::of(fmt::format("Cannot read the TLS library's configuration ({})", why));
  }
  OPENSSL_free(config);
  return library;
}

// The library context of configuration `index`. The contexts are made once and kept for the process's life:
// the library keeps state of its own for each thread that used a context (its random generators among it)
// and frees it only when the thread ends, reaching into the context then, so a context freed before every
// such thread has ended would be reached after it is gone.
Result<OSSL_LIB_CTX*, ErrorText> library_context(std::size_t index) {
  static std::mutex mutex;
  static auto* made = new std::vector<OSSL_LIB_CTX*>();
  std::lock_guard lock(mutex);
  while (made->size() <= index) {
    KD_TRY(OSSL_LIB_CTX * library, new_library());
    made->push_back(library);
  }
  return (*made)[index];
}

// The certificate and its key decoded within the library context, so that no handshake reaches outside it.
Result<std::pair<X509Ptr, PkeyPtr>, ErrorText> decode_pair(OSSL_LIB_CTX* library, std::string_view cert_der,
                                                          std::string_view key_der) {
  X509* cert = X509_new_ex(library, nullptr);
  if (!cert) return openssl_error();
  auto* in = reinterpret_cast<const unsigned char*>(cert_der.data());
  // A failed decode frees a reused object and clears the pointer.
  if (!d2i_X509(&cert, &in, static_cast<long>(cert_der.size()))) {
    X509_free(cert);
    return not_valid(openssl_error_text());
  }
  X509Ptr held_cert(cert);
  auto* key_in = reinterpret_cast<const unsigned char*>(key_der.data());
  PkeyPtr key(d2i_AutoPrivateKey_ex(nullptr, &key_in, static_cast<long>(key_der.size()), library, nullptr));
  if (!key) return not_valid(openssl_error_text());
  return std::pair{std::move(held_cert), std::move(key)};
}

Result<std::unique_ptr<ssl::context>, ErrorText> configuration(OSSL_LIB_CTX* library, std::string_view cert_der,
                                                              std::string_view key_der) {
  SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
  if (!ctx) return openssl_error();
  auto context = std::make_unique<ssl::context>(ctx);  // owns it from here
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return openssl_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  KD_TRY(auto pair, decode_pair(library, cert_der, key_der));
  if (SSL_CTX_use_certificate(ctx, pair.first.get()) != 1) return not_valid(openssl_error_text());
  if (SSL_CTX_use_PrivateKey(ctx, pair.second.get()) != 1) return not_valid(openssl_error_text());
  if (SSL_CTX_check_private_key(ctx) != 1) return not_valid(openssl_error_text());
  return context;
}

}  // namespace

Result<std::shared_ptr<ServerTls>, ErrorText> ServerTls::make(std::string_view cert_der, std::string_view key_der,
                                                              std::size_t count) {
  const std::size_t n = std::max<std::size_t>(count, 1);
  std::shared_ptr<ServerTls> made(new ServerTls());
  made->configurations_.reserve(n);
  TicketKeys keys;
  for (std::size_t i = 0; i < n; ++i) {
    KD_TRY(OSSL_LIB_CTX * library, library_context(i));
    KD_TRY(auto tls, configuration(library, cert_der, key_der));
    SSL_CTX* ctx = tls->native_handle();
    bool shared = i == 0 ? SSL_CTX_get_tlsext_ticket_keys(ctx, keys.bytes.data(), keys.bytes.size()) == 1
                         : SSL_CTX_set_tlsext_ticket_keys(ctx, keys.bytes.data(), keys.bytes.size()) == 1;
    if (!shared) return openssl_error();
    made->configurations_.push_back(std::move(tls));
  }
  return made;
}

}  // namespace kd::manager
