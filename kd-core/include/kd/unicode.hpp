// Unicode services (through ICU): code points, White_Space, lower-casing, UTF-16
// lengths and NFC. Texts are UTF-8; invalid UTF-8 is refused or reported, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd::unicode {

// The code point starting at byte `at` (advanced past it), or -1 for an invalid sequence (`at` moves on).
std::int32_t next_code_point(std::string_view text, std::size_t& at);

// Unicode White_Space.
bool is_white_space(std::int32_t cp);

// Full Unicode lower-casing (root locale, so "İ" becomes "i̇" and "ẞ" becomes "ß").
std::string to_lower(std::string_view text);

// Length in UTF-16 code units; nothing when the text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// The first `count` characters (Unicode scalar values) of a valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

// True when the text is valid UTF-8 in normalization form C.
bool is_nfc(std::string_view text);

}  // namespace kd::unicode
