// Reading decimal numbers written as text (command-line values, times and dates inside stored texts).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kd {

// Decimal digits with one optional leading "+" (leading zeros allowed) whose value is at most `max`;
// none for anything else, an empty text included.
inline std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kd
