// Protecting and unprotecting schedule passwords.
#include "backups/schedule_password.hpp"

#include "base/schedule_record.hpp"
#include "kd/text.hpp"
#include "kd/win/dpapi.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <optional>

namespace kd::manager {

namespace {

// Converts a schedule's password to a storable text and back, using DPAPI for the encryption and
// Base64 for the text form. protect_schedule_password encrypts and then encodes;
// unprotect_schedule_password decodes strictly, decrypts, checks the UTF-8 and wipes its temporary
// plain copy. Both directions must use the same label, or the decryption is refused. Separate
// error texts tell a damaged value from one that this computer's key cannot open.
std::string base64_encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters: 5 bytes give 4 * (7 / 3) = 8. The
  // NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 with padding, canonical only: whole quads, "=" only at the end, no stray bits.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Needed because EVP_DecodeBlock itself tolerates whitespace around the text.
  for (std::size_t i = 0; i + padding < text.size(); ++i)
    if (!is_base64_symbol(text[i])) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QUI=" returns 3, and taking off one "="
  // leaves "AB".
  out.resize(static_cast<std::size_t>(n) - padding);
  // A text with non-zero bits after the last byte decodes too; only the one canonical spelling is taken.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string, ControlError> protect_schedule_password(std::string_view plain) {
  auto blob = win::dpapi_transform(plain, schedule_password_label, true, true);
  if (!blob) return control_error(ErrorCode::internal, fmt::format("Cannot protect the password ({})", blob.error().text()));
  return base64_encode(*blob);
}

Result<control::SecretText, ErrorText> unprotect_schedule_password(std::string_view stored) {
  auto blob = base64_decode(stored);
  if (!blob) return ErrorText::of(std::string(stored_password_damaged_text));
  auto plain = win::dpapi_transform(*blob, schedule_password_label, true, false);
  if (!plain) return ErrorText::of(std::string(stored_password_foreign_text));
  control::SecretText secret(*plain);
  // Tested before the wipe, which destroys the bytes, but acted on after it, so the damaged path
  // also leaves no plain text in this string.
  bool utf8 = is_valid_utf8(*plain);
  control::wipe_string(*plain);
  if (!utf8) return ErrorText::of(std::string(stored_password_damaged_text));
  return secret;
}

}  // namespace kd::manager
