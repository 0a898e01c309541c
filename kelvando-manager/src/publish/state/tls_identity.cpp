// Making, storing and loading the publish certificate and key, and the server TLS configurations.
#include "publish/state/tls_identity.hpp"

#include "kd/log.hpp"
#include "kd/win/dpapi.hpp"
#include "publish/base/connection_thread_count.hpp"
#include "publish/state/tls_library.hpp"
#include "publish/state/publish_files.hpp"
#include "versions/folder_build.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// Provides the certificate and key that the publish listener serves with, keeping one pair on disk
// across starts. load_tls_identity reads both files, unprotects the key and has pair_mismatch test
// the two against each other. A missing file, a key that cannot be unprotected or a mismatch leads
// to make_and_store_pair, which replaces both files; a failed read or an undecodable certificate
// ends the load instead. The pair in hand then goes to ServerTls::make, and its certificate is
// hashed into the fingerprint.
constexpr std::uint64_t tls_file_limit = 65536;
constexpr std::string_view certificate_name = "Kelvando Runtime Manager";
constexpr std::string_view certificate_dns_name = "DNS:kelvando-runtime-manager";
// Both times are written with four-digit years; ASN1_TIME_set_string_X509 stores years up to 2049
// in the two-digit UTCTime form that X.509 demands, and later ones such as 4096 as
// GeneralizedTime.
constexpr std::string_view not_before = "19750101000000Z";
constexpr std::string_view not_after = "40960101000000Z";
constexpr std::string_view create_lead = "Cannot create the publish TLS certificate";

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslFree<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpensslFree<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpensslFree<X509_EXTENSION, X509_EXTENSION_free>>;

// Key bytes are wiped when they are dropped.
struct SecretBytes {
  std::string bytes;
  SecretBytes() = default;
  explicit SecretBytes(std::string b) : bytes(std::move(b)) {}
  // The declared destructor would suppress the implicit moves, so they are asked for here.
  // Declaring them also deletes copying, which keeps key bytes from being duplicated by accident.
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  // OPENSSL_cleanse rather than memset, which the compiler may drop for memory that is about to be
  // freed.
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

ErrorText with_lead(std::string_view lead, std::string_view inner) { return ErrorText::of(fmt::format("{} ({})", lead, inner)); }

std::string der_of(X509* cert) {
  // The first call only measures. The second writes and moves `out` past the end, hence a pointer
  // of its own. An empty result means failure.
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &out);
  return der;
}

Result<PkeyPtr, ErrorText> generate_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return openssl_error();
  return key;
}

// The first 20 bytes of the SHA-256 of the uncompressed public point, highest bit cleared.
Result<BnPtr, ErrorText> serial_of(EVP_PKEY* key) {
  unsigned char* point = nullptr;
  // Allocates the point, which is freed below before any later return. For P-256 it is 65 bytes:
  // one format byte and two coordinates of 32.
  std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &point);
  if (length == 0) return openssl_error();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, length, digest);
  OPENSSL_free(point);
  // DER integers are signed, so a set top bit would cost an extra zero byte and make 21, over the
  // X.509 limit of 20. A first byte of 0xC3 becomes 0x43.
  digest[0] &= 0x7F;
  BnPtr serial(BN_bin2bn(digest, 20, nullptr));
  if (!serial) return openssl_error();
  return serial;
}

Result<std::string, ErrorText> make_certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return openssl_error();
  KD_TRY(BnPtr serial, serial_of(key));
  // The chain stops at the first failure and `ok` carries it to the single check below. Version 3
  // is needed for the extension added later.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), std::string(not_before).c_str()) == 1 &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), std::string(not_after).c_str()) == 1 &&
            X509_set_pubkey(cert.get(), key) == 1;
  // Owned by the certificate and edited in place. The finished subject is then copied as the
  // issuer, since the certificate is self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(certificate_name.data()),
                                        static_cast<int>(certificate_name.size()), -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1;
  if (!ok) return openssl_error();
  ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, std::string(certificate_dns_name).c_str()));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return openssl_error();
  // Signed last, because the signature covers the fields and the extension; a change after this
  // would invalidate it. X509_sign returns the signature's size, so success is any positive
  // number.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return openssl_error();
  std::string der = der_of(cert.get());
  if (der.empty()) return openssl_error();
  return der;
}

Result<SecretBytes, ErrorText> pkcs8_of(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return openssl_error();
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return openssl_error();
  // The buffer is a SecretBytes from the start, so the key is encoded straight into memory that
  // gets wiped.
  SecretBytes der(std::string(static_cast<std::size_t>(length), '\0'));
  auto* out = reinterpret_cast<unsigned char*>(der.bytes.data());
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  return der;
}

struct StoredPair {
  std::string cert_der;
  SecretBytes key_der;
};

// Steps of a new pair: key, certificate, PKCS#8, protection, then the key file and the certificate file.
Result<StoredPair, ErrorText> make_and_store_pair(const fs::path& folder) {
  auto key = generate_key();
  if (!key) return with_lead(create_lead, fmt::format("Cannot create the TLS key ({})", key.error().text()));
  auto cert = make_certificate(key->get());
  if (!cert) return with_lead(create_lead, fmt::format("Cannot create the TLS certificate ({})", cert.error().text()));
  auto pkcs8 = pkcs8_of(key->get());
  if (!pkcs8) return with_lead(create_lead, fmt::format("Cannot create the TLS key ({})", pkcs8.error().text()));
  // The last argument selects protecting; load_tls_identity passes false there, with the same
  // label, to reverse it.
  auto blob = win::dpapi_transform(pkcs8->bytes, tls_key_protection_label, true, true);
  if (!blob) return with_lead(create_lead, blob.error().text());
  // Nothing is written until key, certificate and protected blob all exist, so a failure up to
  // here leaves the old files alone. If a first run stops between the two writes, the key stands
  // alone and the next start makes a new pair.
  if (auto w = write_publish_file(folder / tls_key_file_name, *blob); !w) return with_lead(create_lead, w.error().text());
  if (auto w = write_publish_file(folder / tls_cert_file_name, *cert); !w) return with_lead(create_lead, w.error().text());
  return StoredPair{std::move(*cert), std::move(*pkcs8)};
}

// Why a decodable certificate cannot serve with the key (none when it can); an undecodable one is the error.
Result<std::optional<std::string>, ErrorText> pair_mismatch(std::string_view cert_der, std::string_view key_der) {
  // The three outcomes lead the caller three ways: an error stops the load with the files
  // untouched, a text causes a new pair, and none lets the stored pair serve.
  auto* in = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(cert_der.size())));
  // d2i_X509 moves `in` past what it decoded, so a pointer short of the end means trailing bytes,
  // which count as undecodable.
  if (!cert || in != reinterpret_cast<const unsigned char*>(cert_der.data() + cert_der.size())) {
    // OpenSSL's error queue belongs to the thread; an entry left here could show up as the reason
    // of a later, unrelated failure.
    ERR_clear_error();
    return ErrorText::of("the certificate cannot be decoded");
  }
  auto* key_in = reinterpret_cast<const unsigned char*>(key_der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &key_in, static_cast<long>(key_der.size())));
  if (!key) return std::optional<std::string>("the stored key cannot be decoded");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::optional<std::string>("the certificate is not the stored key's");
  }
  return std::optional<std::string>{};
}

void warn_new_pair(std::string_view reason) {
  kd::log::warn(store_target,
                fmt::format("Cannot read the publish TLS key ({}); creating a new certificate (IDEs must pair again)", reason));
}

}  // namespace

Result<TlsIdentity, ErrorText> load_tls_identity(const fs::path& folder) {
  // A file that exists but cannot be read is an error, not a missing one; otherwise a passing read
  // failure would replace the pair and force the IDEs to pair again.
  auto cert_file = read_file_limited(folder / tls_cert_file_name, tls_file_limit);
  if (!cert_file) return with_lead(create_lead, cert_file.error().text());
  auto key_file = read_file_limited(folder / tls_key_file_name, tls_file_limit);
  if (!key_file) return with_lead(create_lead, key_file.error().text());

  std::optional<StoredPair> pair;
  if (*cert_file && *key_file) {
    auto key = win::dpapi_transform(**key_file, tls_key_protection_label, true, false);
    if (!key) {
      warn_new_pair(key.error().text());
    } else {
      // Takes over the unprotected key at once, so that it is wiped on the mismatch and error
      // paths too.
      SecretBytes key_der(std::move(*key));
      auto mismatch = pair_mismatch(**cert_file, key_der.bytes);
      if (!mismatch)
        return ErrorText::of(fmt::format("The publish TLS certificate is not valid ({})", mismatch.error().text()));
      if (*mismatch) {
        // A crash between the two writes of a new pair leaves the new key beside the old certificate.
        warn_new_pair(**mismatch);
      } else {
        pair = StoredPair{std::move(**cert_file), std::move(key_der)};
      }
    }
  }
  // Still empty when a file was missing, which gives no warning, or when one of the two warnings
  // above was logged.
  if (!pair) {
    KD_TRY(StoredPair made, make_and_store_pair(folder));
    pair = std::move(made);
  }
  KD_TRY(auto tls, ServerTls::make(pair->cert_der, pair->key_der.bytes, publish_connection_thread_count()));
  // The hash covers the whole DER certificate, so a new pair changes the fingerprint while a
  // reloaded one keeps it.
  return TlsIdentity{sha256_hex(pair->cert_der), std::move(tls)};
}

}  // namespace kd::manager
