// Making the id, secret and secret digest of a new IDE key.
#include "publish/keys/pairing_key_material.hpp"

#include "kd/hex.hpp"
#include "publish/keys/pairing_proof.hpp"
#include "versions/folder_build.hpp"

#include <openssl/crypto.h>

#include <optional>

namespace kd::manager {

// Turns random bytes into the id, secret text and secret digest of a key. new_key_material draws
// two buffers and passes them to key_material_from_bytes, which encodes the secret with this
// function and hashes the result. The digest covers the encoded characters, not the raw bytes, so
// a later check must hash the text as sent.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This is 4n/3 rounded up: 32 bytes give 130 / 3 = 43 digits. With the room reserved, the string
  // never grows and leaves no partial secret behind in freed memory.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(base64url_alphabet[(v >> shift) & 63u]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    // One byte gives two digits, two bytes three.
    for (std::size_t d = 0; d <= rest; ++d) out.push_back(base64url_alphabet[(v >> (18 - 6 * d)) & 63u]);
  }
  return out;
}

NewKeyMaterial key_material_from_bytes(std::span<const std::uint8_t, key_id_bytes> id,
                                       std::span<const std::uint8_t, key_secret_bytes> secret) {
  NewKeyMaterial key;
  key.key_id = to_hex(id);
  std::string text = base64url_unpadded(secret);
  key.secret_sha256 = sha256_hex(text);
  key.secret = kd::control::SecretText(text);
  kd::control::wipe_string(text);
  return key;
}

Result<NewKeyMaterial, ErrorText> new_key_material(const RandomFill& random) {
  std::array<std::uint8_t, key_id_bytes> id{};
  std::array<std::uint8_t, key_secret_bytes> secret{};
  auto filled = random(id);
  if (filled) filled = random(secret);
  std::optional<NewKeyMaterial> key;
  if (filled) key = key_material_from_bytes(id, secret);
  // Both buffers are wiped before the failure is returned, so bytes from a half-finished draw are
  // cleared too.
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(id.data(), id.size());
  if (!filled) return filled.error();
  return std::move(*key);
}

}  // namespace kd::manager
