// A text that holds a secret (a password, a restore token, a pairing code) and wipes its bytes when dropped.
#pragma once

#include <string>
#include <string_view>

namespace kd {

// Overwrites every byte the string owns, its spare capacity included, and leaves it empty.
void wipe_string(std::string& s) noexcept;

// Owns its secret; every copy is wiped when it is dropped or overwritten, and a moved-from text is wiped too.
// It has no log form of its own: whoever prints it prints `redacted_text` in its place.
class SecretText {
 public:
  SecretText() = default;
  // Takes the string's buffer over, so that no unwiped copy is left behind.
  explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) {}
  explicit SecretText(std::string_view text) : text_(text) {}
  explicit SecretText(const char* text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  void wipe() noexcept { wipe_string(text_); }

  // Compares in constant time for texts of the same length (a lease token against the one a client sends).
  bool equals(std::string_view other) const noexcept;
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.equals(b.view()); }

 private:
  std::string text_;
};

// What a log or a debug view shows in place of a secret.
inline constexpr std::string_view redacted_text = "<redacted>";

}  // namespace kd
