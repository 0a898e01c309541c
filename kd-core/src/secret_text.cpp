// Wiping and comparing secret texts.
#include "kd/secret_text.hpp"

#include <openssl/crypto.h>

namespace kd {

void wipe_string(std::string& s) noexcept {
  // Growing to the capacity never reallocates and makes the spare bytes part of the text, so that the whole
  // buffer (the short-string buffer too) can be cleansed.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool SecretText::equals(std::string_view other) const noexcept {
  return other.size() == text_.size() && CRYPTO_memcmp(other.data(), text_.data(), text_.size()) == 0;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

}  // namespace kd
