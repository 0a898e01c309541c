// Making, reading and showing pairing codes; every intermediate copy of a code is wiped.
#include "publish/keys/pairing_code.hpp"

#include "publish/keys/pairing_fingerprint.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace kd::manager {

namespace {

constexpr std::string_view cannot_create_code = "Cannot create a code ({})";

// Wipes a fixed buffer when it goes out of scope.
template <std::size_t N>
struct WipedChars {
  std::array<char, N> chars{};
  ~WipedChars() { OPENSSL_cleanse(chars.data(), chars.size()); }
  std::string_view view(std::size_t count = N) const { return std::string_view(chars.data(), count); }
};

bool in_alphabet(char c) { return pairing_code_alphabet.find(c) != std::string_view::npos; }

}  // namespace

SecretText pairing_code_from_bytes(const PairingCodeBytes& bytes) {
  WipedChars<pairing_code_length> code;
  for (std::size_t i = 0; i < bytes.size(); ++i) code.chars[i] = pairing_code_alphabet[bytes[i] & 31u];
  return SecretText(code.view());
}

std::optional<SecretText> normalize_pairing_code(std::string_view typed) {
  // Every character beyond U+007E refuses the text, so a text that passes is ASCII and its length in
  // UTF-16 units is its length in bytes; a longer text with multi-byte characters is refused either way.
  if (typed.empty() || typed.size() > typed_pairing_code_max_units) return std::nullopt;
  WipedChars<pairing_code_length> kept;
  std::size_t count = 0;
  for (char raw : typed) {
    const auto byte = static_cast<unsigned char>(raw);
    if (byte > 0x7E) return std::nullopt;
    char c = static_cast<char>(byte);
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (!in_alphabet(c) || count == pairing_code_length) return std::nullopt;
    kept.chars[count++] = c;
  }
  if (count != pairing_code_length) return std::nullopt;
  return SecretText(kept.view());
}

std::optional<SecretText> pairing_code_display(std::string_view code) {
  auto normal = normalize_pairing_code(code);
  if (!normal) return std::nullopt;
  const std::string_view c = normal->view();
  WipedChars<pairing_code_display_length> shown;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pairing_code_length; ++i) {
    if (i > 0 && i % 4 == 0) shown.chars[at++] = '-';
    shown.chars[at++] = c[i];
  }
  return SecretText(shown.view());
}

Result<IssuedPairingCode, ErrorText> issue_pairing_code(std::int64_t now_ms, const RandomFill& random) {
  PairingCodeBytes bytes{};
  auto filled = random(bytes);
  if (!filled) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ErrorText::of(fmt::format(cannot_create_code, filled.error().text()));
  }
  IssuedPairingCode issued;
  issued.code = pairing_code_from_bytes(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // A generated code always normalises to itself.
  issued.display = *pairing_code_display(issued.code.view());
  issued.expires_ms = now_ms + pairing_code_lifetime_ms;
  return issued;
}

std::string pairing_code_text(const IssuedPairingCode& issued, std::string_view fingerprint) {
  // Every part is plain ASCII that needs no escaping (the code's alphabet, digits, lower-case hex and
  // spaces), and the text is made in one allocation so that no unwiped copy of the code is left behind.
  const std::string short_form = format_fingerprint(fingerprint).value_or(std::string());
  const std::string expires = std::to_string(issued.expires_ms);
  std::string out;
  out.reserve(96 + fingerprint.size() + short_form.size() + expires.size());
  out += "{\"code\":\"";
  out += issued.display.view();
  out += "\",\"expiresMs\":";
  out += expires;
  out += ",\"fingerprint\":\"";
  out += fingerprint;
  out += "\",\"fingerprintShort\":\"";
  out += short_form;
  out += "\"}";
  return out;
}

}  // namespace kd::manager
