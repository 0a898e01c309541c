// Texts: UTF-16 lengths with forbidden characters, display names, free texts, tokens, small numbers and
// language codes.
#include "kd/project/rules.hpp"

#include "kd/unicode.hpp"

#include <algorithm>

namespace kd::project {

namespace {

// Holds the text checks that other rules and readers share. The Unicode ones walk the text by code
// point and count UTF-16 units, so a character from U+10000 up counts as two. The rest accept
// ASCII only and work byte by byte. Display names build on fits_utf16_length, while free texts
// have a looser check of their own that permits tabs, line breaks and invisible formatting
// characters.
constexpr std::size_t max_display_name_units = 128;
constexpr std::size_t max_text_units = 4096;
constexpr std::size_t max_language_code = 24;

// Invisible formatting characters that would let two names look alike or reorder what is shown.
bool is_invisible_format(std::int32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || cp == 0x2060 ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// An empty text fits, so callers that need content must test for it themselves. With max_units 2,
// "ab" and one U+1F600 both fit, but "a" followed by U+1F600 makes 3 and fails.
bool fits_utf16_length(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (cp < 0x20 || cp == 0x7F || is_invisible_format(cp)) return false;  // also invalid UTF-8 (-1)
    units += cp >= 0x10000 ? 2 : 1;
    if (units > max_units) return false;
  }
  return true;
}

bool is_valid_display_name(std::string_view text) {
  if (text.empty() || !fits_utf16_length(text, max_display_name_units)) return false;
  bool first = true;
  std::int32_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = unicode::next_code_point(text, at);
    // These are line breaks above the ASCII control range, which the length check lets through.
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) return false;
    if (first && unicode::is_white_space(cp)) return false;
    first = false;
    last = cp;
  }
  // `last` holds a real character here, because empty text was refused at the top.
  return !unicode::is_white_space(last);
}

bool is_valid_text(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (cp < 0) return false;
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F) return false;
    units += cp >= 0x10000 ? 2 : 1;
  }
  // The lower bound refuses empty text. A text of white space alone passes.
  return units >= 1 && units <= max_text_units;
}

bool is_token_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return is_ascii_letter(c) || is_digit(c) || c == '-' || c == '_';
         });
}

// Accepts 1 to 99 in one canonical spelling: "7" and "42" pass, while "0", "07" and "100" give
// nothing.
std::optional<unsigned> parse_small_decimal(std::string_view text) {
  if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  if (text.size() == 2 && text[0] == '0') return std::nullopt;
  const unsigned value = text.size() == 1 ? unsigned(text[0] - '0') : unsigned(text[0] - '0') * 10 + unsigned(text[1] - '0');
  if (value < 1) return std::nullopt;
  return value;
}

// Accepts one to three parts joined by dashes, such as "en" or "zh-Hans-CN". The first is 2 or 3
// lowercase letters, the others 2 to 8 letters or digits.
bool is_valid_language_code(std::string_view text) {
  if (text.size() > max_language_code) return false;
  // These reserved device names would otherwise pass as three-letter codes. Only the whole text is
  // compared.
  if (text == "con" || text == "prn" || text == "aux" || text == "nul") return false;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    // Empty text, a final dash or a double dash gives an empty part, which the size tests below
    // refuse.
    const std::string_view tag = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    ++count;
    if (count > 3) return false;
    if (count == 1) {
      if (tag.size() < 2 || tag.size() > 3) return false;
      if (!std::all_of(tag.begin(), tag.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    } else {
      if (tag.size() < 2 || tag.size() > 8) return false;
      if (!std::all_of(tag.begin(), tag.end(), [](char c) { return is_ascii_letter(c) || is_digit(c); })) return false;
    }
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

}  // namespace kd::project
