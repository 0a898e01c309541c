// Text helpers: lossy UTF-8 decoding, escaping of control characters for line-based logs, trimming.
#pragma once

#include <string>
#include <string_view>

namespace kd {

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text with CR, LF, TAB and every other control character (C0, DEL, C1, U+2028, U+2029) written as an
// escape ("\r", "\n", "\t", "\u{1b}"), so that text from outside can never start a new line in a log.
// Invalid UTF-8 is replaced by U+FFFD.
std::string escape_for_log(std::string_view text);

// The text without ASCII white space (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The text as a double-quoted JSON-style string with escapes (for log fields given as plain texts).
std::string quote_for_log(std::string_view text);

}  // namespace kd
