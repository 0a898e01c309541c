// The material of an IDE key made by pairing: its id, its secret as the IDE will send it, and the digest
// of the secret, which is all the server keeps.
#pragma once

#include "publish/keys/pairing_random.hpp"

#include "kd/control/secret_text.hpp"
#include "kd/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kd::manager {

inline constexpr std::size_t key_id_bytes = 8;
inline constexpr std::size_t key_secret_bytes = 32;

struct NewKeyMaterial {
  std::string key_id;            // 16 lower-case hex digits
  kd::control::SecretText secret;  // 43 base64url characters, shown to the IDE once
  std::string secret_sha256;     // SHA-256 of the 43 characters, 64 lower-case hex digits
};

// Unpadded base64url (A-Z a-z 0-9 '-' '_').
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);

NewKeyMaterial key_material_from_bytes(std::span<const std::uint8_t, key_id_bytes> id,
                                       std::span<const std::uint8_t, key_secret_bytes> secret);

// The id from 8 and the secret from 32 bytes of the random source; the source's error text on failure.
// The random bytes are wiped.
Result<NewKeyMaterial, ErrorText> new_key_material(const RandomFill& random);

}  // namespace kd::manager
