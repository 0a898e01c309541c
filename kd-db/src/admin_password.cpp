// The administrator password: HMAC-SHA-256 of a fixed label under the machine key, written in letters and digits.
#include "kd/db/admin_password.hpp"

#include "kd/win/dpapi.hpp"

#include <openssl/crypto.h>

namespace kd::db {

namespace {

constexpr std::string_view admin_password_label = "Kelvando Database administrator password v1";
constexpr std::string_view password_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

Result<std::string, ErrorText> build_admin_password(bool create_key) {
  auto secret = win::derive_machine_secret(admin_password_label, create_key);
  if (!secret) return ErrorText::of(secret.error().text());
  std::string password;
  for (std::size_t i = 0; i < admin_password_length; ++i) {
    password += password_alphabet[static_cast<unsigned char>((*secret)[i]) % password_alphabet.size()];
  }
  OPENSSL_cleanse(secret->data(), secret->size());
  return password;
}

}  // namespace kd::db
