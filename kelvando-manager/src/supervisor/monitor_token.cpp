// Monitor tokens and proofs with OpenSSL.
#include "supervisor/monitor_token.hpp"

#include "kd/hex.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <string>

namespace kd::manager {

namespace {

// Makes a random token and derives from it a proof bound to one port. monitor_proof decodes the
// hex token into the HMAC key, and verify_monitor_proof computes the same proof again and compares
// the texts. The raw key bytes are wiped on each way out once they have been used.
constexpr std::size_t token_bytes = 32;

// Accepts both letter cases, so 'b' and 'B' both give 11; -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pair "a3" gives 10 * 16 + 3 = 163. A bad digit can leave the first bytes already written,
// which is why the caller wipes the array on failure as well.
bool decode_token(std::string_view token, std::array<std::uint8_t, token_bytes>& out) {
  if (token.size() != token_bytes * 2) return false;
  for (std::size_t i = 0; i < token_bytes; ++i) {
    int hi = hex_value(token[2 * i]), lo = hex_value(token[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::optional<std::string> make_monitor_token() {
  std::array<std::uint8_t, token_bytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::string token = to_hex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::optional<std::string> monitor_proof(std::string_view token, std::uint16_t port) {
  std::array<std::uint8_t, token_bytes> key{};
  if (!decode_token(token, key)) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  std::string message(monitor_proof_label);
  // The zero byte counts in message.size(): port 8080 gives 18 + 1 + 4 = 23 bytes.
  message.push_back('\0');
  message += std::to_string(port);
  std::array<std::uint8_t, 32> mac{};
  unsigned int mac_size = 0;
  bool ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &mac_size) != nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok || mac_size != mac.size()) return std::nullopt;
  return to_hex(mac);
}

bool verify_monitor_proof(std::string_view token, std::uint16_t port, std::string_view proof) {
  auto expected = monitor_proof(token, port);
  // The lengths must match first, because the comparison reads proof.size() bytes from both sides.
  // It compares text, so a proof in upper-case hex fails.
  if (!expected || expected->size() != proof.size()) return false;
  bool same = CRYPTO_memcmp(expected->data(), proof.data(), proof.size()) == 0;
  return same;
}

}  // namespace kd::manager
