// A secret that Kelvando Studio protected before storing it in the project file (an SMTP password, the
// credentials of a data source): carried byte for byte to the Runtime, never opened, logged or shown here.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kd::project {

class ProtectedSecret {
 public:
  static constexpr std::string_view prefix = "kds1:";
  static constexpr std::size_t max_bytes = 16'600;

  // A stored text of 5 to 16,600 bytes that begins with "kds1:"; nothing for any other text.
  static std::optional<ProtectedSecret> from_stored(std::string_view text) {
    if (text.size() > max_bytes || !text.starts_with(prefix)) return std::nullopt;
    return ProtectedSecret(std::string(text));
  }

  // The text exactly as stored, for handing on to the Runtime.
  const std::string& stored_text() const { return text_; }

  friend bool operator==(const ProtectedSecret&, const ProtectedSecret&) = default;

 private:
  explicit ProtectedSecret(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Logs and test failures show that a secret is there, never its text.
inline std::ostream& operator<<(std::ostream& os, const ProtectedSecret&) { return os << "<protected secret>"; }

}  // namespace kd::project
