// The server TLS configurations of the connection threads: a session made with one resumes with every
// other, and a pair that cannot serve is refused with its reason.
#include "publish/state/server_tls.hpp"
#include "publish/state/tls_library.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

namespace kd::manager {
namespace {

using SslPtr = std::unique_ptr<SSL, OpensslFree<SSL, SSL_free>>;
using SessionPtr = std::unique_ptr<SSL_SESSION, OpensslFree<SSL_SESSION, SSL_SESSION_free>>;
using ClientCtxPtr = std::unique_ptr<SSL_CTX, OpensslFree<SSL_CTX, SSL_CTX_free>>;

// Both parts are raw DER bytes, not PEM text, in the form that ServerTls::make takes them.
struct Pair {
  std::string cert_der;
  std::string key_der;
};

std::string der_of_key(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself. It must be copied before
  // OPENSSL_free releases it.
  int n = i2d_PrivateKey(key, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// A self-signed P-256 certificate and its key, as the TLS identity makes them.
Pair make_pair() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from now for 3600 seconds, long enough for a test.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers every field set above; a later change would
  // make it invalid.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  int n = i2d_X509(cert.get(), &out);
  Pair pair{std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), der_of_key(key.get())};
  OPENSSL_free(out);
  return pair;
}

// A TLS 1.3 connection of `client` with a server of `server_ctx` over a pair of memory pipes, to the end of
// the handshake and one byte of data (the client takes the server's session tickets before it).
bool connect(SSL* client, SSL_CTX* server_ctx) {
  SslPtr server(SSL_new(server_ctx));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) return false;
  // Each end serves for both reading and writing, and the SSL object takes it over and frees it.
  // The client keeps its end after the return while the server is gone, so every call needs a new
  // client.
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server.get());
  bool client_done = false;
  bool server_done = false;
  // The pipes never block: a handshake call without enough input returns something other than 1
  // and is tried again after the other side has written. The 20 steps end a handshake that cannot
  // succeed.
  for (int step = 0; step < 20 && !(client_done && server_done); ++step) {
    if (!client_done) client_done = SSL_do_handshake(client) == 1;
    if (!server_done) server_done = SSL_do_handshake(server.get()) == 1;
  }
  if (!client_done || !server_done) return false;
  char byte = 'x';
  if (SSL_write(server.get(), &byte, 1) != 1) return false;
  char got = 0;
  return SSL_read(client, &got, 1) == 1 && got == 'x';
}

ClientCtxPtr client_context() {
  ClientCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // With 1.3 as the lowest version, resumption can only go through the tickets sent after the
  // handshake.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // The certificate is self-signed, so a client that verified it would refuse the connection.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

TEST(ServerTls, SessionMadeWithOneConfigurationResumesWithEveryOther) {
  Pair pair = make_pair();
  auto tls = ServerTls::make(pair.cert_der, pair.key_der, 3);
  ASSERT_TRUE(tls) << tls.error().text();
  ASSERT_EQ((*tls)->size(), 3u);
  auto client_ctx = client_context();

  SslPtr first(SSL_new(client_ctx.get()));
  ASSERT_TRUE(connect(first.get(), (*tls)->for_thread(0).native_handle()));
  EXPECT_FALSE(SSL_session_reused(first.get()));
  // Taken after connect(), whose read has brought in the ticket; right after the handshake the
  // session could not be resumed yet. The call adds a reference, which SessionPtr releases.
  SessionPtr session(SSL_get1_session(first.get()));
  ASSERT_TRUE(session && SSL_SESSION_is_resumable(session.get()));

  // The index wraps around the three configurations: 3 % 3 = 0.
  for (std::size_t thread = 0; thread < 4; ++thread) {  // 3 is the first one again
    SslPtr again(SSL_new(client_ctx.get()));
    ASSERT_EQ(SSL_set_session(again.get(), session.get()), 1);
    // The ticket was issued by configuration 0, so the others resume it only if they can all read
    // each other's tickets.
    ASSERT_TRUE(connect(again.get(), (*tls)->for_thread(thread).native_handle())) << thread;
    EXPECT_TRUE(SSL_session_reused(again.get())) << "thread " << thread;
  }
}

TEST(ServerTls, PairThatCannotServeIsRefusedWithItsReason) {
  Pair pair = make_pair();
  // A valid pair in itself; its key is wrong only next to the first certificate.
  Pair other = make_pair();
  struct Case {
    const char* name;
    std::string cert_der;
    std::string key_der;
  };
  const Case cases[] = {
      {"certificate not decodable", pair.cert_der.substr(0, pair.cert_der.size() / 2), pair.key_der},
      {"key not decodable", pair.cert_der, "not a key"},
      {"key of another certificate", pair.cert_der, other.key_der},
  };
  for (const auto& c : cases) {
    auto tls = ServerTls::make(c.cert_der, c.key_der, 2);
    ASSERT_FALSE(tls) << c.name;
    // Only the fixed start is compared, as the reason after the bracket differs from case to case.
    EXPECT_TRUE(tls.error().text().starts_with("The publish TLS certificate is not valid (")) << c.name << ": "
                                                                                              << tls.error().text();
  }
}

}  // namespace
}  // namespace kd::manager
