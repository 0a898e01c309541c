// Pairing messages and their HMACs with OpenSSL.
#include "publish/keys/pairing_proof.hpp"

#include "publish/keys/pairing_code.hpp"

#include "kd/hex.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kd::manager {

namespace {

// The base64url digits whose two low bits are zero: the last digit of 32 encoded bytes has no spare bits.
constexpr std::string_view base64url_final_digits = "AEIMQUYcgkosw048";
// Occurs in neither label nor in hex or base64url digits, so a message can be split into its
// fields in one way only.
constexpr char separator = '|';

}  // namespace

bool is_lower_hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count && is_lower_hex(text);
}

bool is_base64url_32(std::string_view text) {
  if (text.size() != base64url_32_length) return false;
  for (char c : text.substr(0, base64url_32_length - 1))
    if (base64url_alphabet.find(c) == std::string_view::npos) return false;
  // 43 digits hold 258 bits for 256 bits of data, so the two spare bits must be zero or four texts
  // would stand for the same bytes. A final 'E' (4) passes, a final 'F' (5) does not.
  return base64url_final_digits.find(text.back()) != std::string_view::npos;
}

std::optional<std::string> format_pair_message(std::string_view fingerprint, std::string_view nonce) {
  if (!is_lower_hex_digits(fingerprint, certificate_fingerprint_digits) || !is_base64url_32(nonce)) return std::nullopt;
  return fmt::format("{}{}{}{}{}", pairing_client_label, separator, fingerprint, separator, nonce);
}

std::optional<std::string> format_server_proof_message(std::string_view fingerprint, std::string_view nonce,
                                                       std::string_view key_id, std::string_view server_id) {
  // The client message is built here for its checks and then dropped, which keeps both messages
  // under the same rule for fingerprint and nonce.
  if (!format_pair_message(fingerprint, nonce) || !is_lower_hex_digits(key_id, key_id_digits) ||
      !is_lower_hex_digits(server_id, server_id_digits))
    return std::nullopt;
  return fmt::format("{}{}{}{}{}{}{}{}{}", pairing_server_label, separator, fingerprint, separator, nonce, separator,
                     key_id, separator, server_id);
}

std::optional<std::string> pairing_hmac_hex(std::string_view code, std::string_view message) {
  // Normalising first gives the same key for the display form with hyphens and for the bare 12
  // characters.
  const auto key = normalize_pairing_code(code);
  if (!key) return std::nullopt;
  // HMAC is not told the size of its output buffer, so there must be room for the largest digest.
  // SHA-256 fills 32 bytes of it.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  const bool ok = HMAC(EVP_sha256(), key->view().data(), static_cast<int>(key->view().size()),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
                       &mac_size) != nullptr;
  if (!ok || mac_size != 32) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  std::copy_n(mac.begin(), digest.size(), digest.begin());
  return to_hex(digest);
}

// The sizes must be compared first, as CRYPTO_memcmp would read past the end of a shorter text.
// Its running time does not depend on where the texts differ, so it does not reveal how many
// leading digits were right.
bool proofs_match(std::string_view expected, std::string_view given) {
  return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
}

}  // namespace kd::manager
