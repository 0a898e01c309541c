// A password held only as long as it is needed, wiped when it goes away and never shown.
#pragma once

#include <string>
#include <string_view>

namespace kd::backup {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  void wipe();

 private:
  std::string text_;
};

// What a log or a debug view shows in place of a secret.
inline constexpr std::string_view redacted_text = "<redacted>";

}  // namespace kd::backup
