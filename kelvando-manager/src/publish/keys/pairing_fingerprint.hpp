// The short form of the certificate fingerprint that an administrator compares with what the IDE shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// "1a2b 3c4d 5e6f 7a8b"
inline constexpr std::size_t short_fingerprint_length = 19;

// The first 16 of the 64 hex digits as four groups of four joined by spaces. Spaces and ':' are skipped and
// upper-case digits accepted; none for more than 256 UTF-16 units or other than 64 hex digits.
std::optional<std::string> format_fingerprint(std::string_view fingerprint);

}  // namespace kd::manager
