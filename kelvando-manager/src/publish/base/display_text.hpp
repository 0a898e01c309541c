// Texts from outside made safe to show: control, invisible and direction-changing characters as spaces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::manager {

// At most `max_chars` characters (code points) of the text, invalid UTF-8 read as U+FFFD, with every code
// point below 32, 127-159, U+061C, U+200B-U+200F, U+2028-U+202E, U+2060, U+2066-U+2069 and U+FEFF replaced
// by a space.
std::string sanitize_display_text(std::string_view text, std::size_t max_chars);

// The first `max_chars` code points of the bytes read as UTF-8, invalid sequences as U+FFFD.
std::string lossy_prefix(std::string_view bytes, std::size_t max_chars);

}  // namespace kd::manager
