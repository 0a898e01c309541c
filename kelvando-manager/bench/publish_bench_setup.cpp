// Prepares the publish benchmark: a data folder whose publish folder holds an enabled listener on the given
// port, one IDE key and the Manager's TLS pair, plus the same certificate and key as PEM files for the peer
// server. Prints the Authorization value. Run by publish_bench.sh.
#include "publish/keys/key_record.hpp"
#include "publish/state/publish_files.hpp"
#include "publish/state/tls_identity.hpp"
#include "versions/folder_build.hpp"

#include "kd/win/dpapi.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace kd;
using namespace kd::manager;
namespace fs = std::filesystem;

// Returns 43 characters of the URL-safe base64 alphabet. Since 256 is a multiple of 64, the
// remainder favours no character: byte 200 gives index 8, 'I'.
std::string random_secret() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[43];
  RAND_bytes(bytes, sizeof bytes);
  std::string s;
  for (unsigned char b : bytes) s.push_back(alphabet[b % 64]);
  // 43 characters carry 258 bits, two more than 32 bytes need. 'A' stands for six zero bits, so
  // the two spare ones are zero, as strict decoders require.
  s.back() = 'A';
  return s;
}

// Returns the exit code, so main can report and leave in one statement. Errors go to stderr,
// leaving stdout to the Authorization value.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kd-publish-bench-setup <data folder> <port> <pem folder>");
  fs::path data = argv[1], pem = argv[3];
  fs::path publish = data / "publish";
  fs::create_directories(publish);
  fs::create_directories(pem);
  // Must come before the TLS pair is read back below: nothing else here puts those two files into
  // a new folder.
  auto identity = load_tls_identity(publish);
  if (!identity) return fail(identity.error().text());

  KeyRecord key;
  std::string secret = random_secret();
  key.key_id = "00000000000be4c1";
  key.key_name = "Benchmark";
  key.machine = "bench";
  key.user = "bench";
  key.scopes = {std::string(publish_scope)};
  // The key file gets only the hash; the secret itself leaves the program in the last printed
  // line.
  key.secret_sha256 = sha256_hex(secret);
  auto keys = keys_file_text({key});
  // The port argument goes into the JSON unquoted, so it must be a plain number: 8443 gives
  // {"enabled":true,"port":8443}.
  if (!keys || !write_publish_file(publish / keys_file_name, *keys) ||
      !write_publish_file(publish / settings_file_name, fmt::format(R"({{"enabled":true,"port":{}}})", argv[2])))
    return fail("cannot write the publish files");

  auto cert = read_file_limited(publish / tls_cert_file_name, 65536);
  auto blob = read_file_limited(publish / tls_key_file_name, 65536);
  if (!cert || !*cert || !blob || !*blob) return fail("cannot read the TLS pair");
  // Unlike the certificate, the stored key is not plain DER and has to be unwrapped under its
  // label first.
  auto der = win::dpapi_transform(**blob, tls_key_protection_label, true, false);
  if (!der) return fail(der.error().text());
  // The d2i functions advance the pointer they are given, hence the separate cursors.
  auto* cert_in = reinterpret_cast<const unsigned char*>((*cert)->data());
  X509* x509 = d2i_X509(nullptr, &cert_in, static_cast<long>((*cert)->size()));
  auto* key_in = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &key_in, static_cast<long>(der->size()));
  if (!x509 || !pkey) return fail("cannot decode the TLS pair");
  FILE* cert_file = std::fopen((pem / "cert.pem").c_str(), "w");
  FILE* key_file = std::fopen((pem / "key.pem").c_str(), "w");
  // No cipher or passphrase is passed, so the key is written unencrypted and the peer server can
  // load it without a prompt.
  if (!cert_file || !key_file || PEM_write_X509(cert_file, x509) != 1 ||
      PEM_write_PrivateKey(key_file, pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("cannot write the PEM files");
  std::fclose(cert_file);
  std::fclose(key_file);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  std::printf("KdKey %s:%s\n", key.key_id.c_str(), secret.c_str());
  return 0;
}
