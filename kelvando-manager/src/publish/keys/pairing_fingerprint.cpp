// Short fingerprints.
#include "publish/keys/pairing_fingerprint.hpp"

#include "kd/unicode.hpp"

namespace kd::manager {

namespace {

// Reduces a certificate fingerprint to a few digits that a person can compare by eye. The whole
// text is cleaned and counted before a digit is shown, so a bad character near the end gives no
// short form at all.
constexpr std::size_t fingerprint_max_units = 256;
constexpr std::size_t fingerprint_digits = 64;
constexpr std::size_t group_digits = 4;
constexpr std::size_t shown_groups = 4;

}  // namespace

std::optional<std::string> format_fingerprint(std::string_view fingerprint) {
  const auto units = kd::unicode::utf16_length(fingerprint);
  if (!units || *units > fingerprint_max_units) return std::nullopt;
  std::string digits;
  for (char c : fingerprint) {
    if (c == ' ' || c == ':') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    // Only ASCII can lower-case into a hex digit, so anything else refuses the text here.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    digits.push_back(c);
  }
  // Separators no longer count here: 64 digits with a colon between pairs are 95 characters and
  // still pass.
  if (digits.size() != fingerprint_digits) return std::nullopt;
  std::string out;
  for (std::size_t g = 0; g < shown_groups; ++g) {
    if (g > 0) out.push_back(' ');
    out.append(digits, g * group_digits, group_digits);
  }
  return out;
}

}  // namespace kd::manager
