// Bytes as lower-case hexadecimal digits, and the check of such digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kd {

// Two lower-case hexadecimal digits per byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True when every character is one of 0-9 and a-f (so also for an empty text).
bool is_lower_hex(std::string_view text);

}  // namespace kd
