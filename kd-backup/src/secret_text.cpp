// Wiping of held passwords.
#include "kd/backup/secret_text.hpp"

#include "kd/backup/key_derivation.hpp"

namespace kd::backup {

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() {
  // The whole capacity: a shorter text may have left bytes of a longer one behind its end.
  text_.resize(text_.capacity());
  wipe_secret(text_.data(), text_.size());
  text_.clear();
}

}  // namespace kd::backup
