// A text that holds a secret from a request (a backup password, a restore token) and wipes its bytes when dropped.
#pragma once

#include <string>
#include <string_view>

namespace kd::control {

// Overwrites every byte the string owns, its spare capacity included, and leaves it empty.
void wipe_string(std::string& s) noexcept;

// Owns its secret; every copy is wiped when it is dropped or overwritten, and a moved-from text is wiped too.
// It has no log form of its own: whoever prints a command prints "<redacted>" in its place.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe_string(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Compares in constant time for texts of the same length (a lease token against the one a client sends).
  bool equals(std::string_view other) const noexcept;
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.equals(b.view()); }

 private:
  std::string text_;
};

}  // namespace kd::control
