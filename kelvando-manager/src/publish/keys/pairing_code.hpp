// Pairing codes: the code alphabet, a new code from random bytes, the reading of a typed code and the
// display form an administrator is shown.
#pragma once

#include "publish/keys/pairing_random.hpp"

#include "kd/control/secret_text.hpp"
#include "kd/json_write.hpp"
#include "kd/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kd::manager {

using kd::control::SecretText;

// Crockford's base32 digits: no I, L, O or U, so that a typed code is hard to misread.
inline constexpr std::string_view pairing_code_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
static_assert(pairing_code_alphabet.size() == 32);
inline constexpr std::size_t pairing_code_length = 12;
// "XXXX-XXXX-XXXX"
inline constexpr std::size_t pairing_code_display_length = 14;
// A code is void this long after it was made.
inline constexpr std::int64_t pairing_code_lifetime_ms = 600000;
// A typed code longer than this many UTF-16 units is refused whatever it holds.
inline constexpr std::size_t typed_pairing_code_max_units = 64;

using PairingCodeBytes = std::array<std::uint8_t, pairing_code_length>;

// Each byte's low five bits index the alphabet.
SecretText pairing_code_from_bytes(const PairingCodeBytes& bytes);

// The 12 code characters of what a user typed: spaces and '-' are skipped, letters upper-cased, I and L
// read as 1 and O as 0. None for an empty text, more than 64 UTF-16 units, any character outside ASCII or
// the alphabet (after those mappings), or other than 12 code characters.
std::optional<SecretText> normalize_pairing_code(std::string_view typed);

// The display form of a code: its 12 characters in three groups of four joined by '-'. None when the
// text does not normalise.
std::optional<SecretText> pairing_code_display(std::string_view code);

// A new code as the pairing slot keeps it and as the administrator sees it.
struct IssuedPairingCode {
  SecretText code;     // 12 characters
  SecretText display;  // "XXXX-XXXX-XXXX"
  std::int64_t expires_ms = 0;
};

// A code from 12 bytes of the random source, valid from now_ms for the code lifetime. The only failure
// is the source's: "Cannot create a code ({error})". The random bytes are wiped.
Result<IssuedPairingCode, ErrorText> issue_pairing_code(std::int64_t now_ms, const RandomFill& random);

// What the administrator is shown, as compact JSON with its keys in order: code (the display form),
// expiresMs, fingerprint and fingerprintShort (empty when the fingerprint has no short form). The text holds
// the code in the clear: whoever sends it wipes it.
std::string pairing_code_text(const IssuedPairingCode& issued, std::string_view fingerprint);

}  // namespace kd::manager
