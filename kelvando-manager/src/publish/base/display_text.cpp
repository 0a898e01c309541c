// Cleaning and cutting display texts by code points.
#include "publish/base/display_text.hpp"

#include "kd/text.hpp"

namespace kd::manager {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
  // Only lead bytes may come here; a continuation byte such as 0x80 would count as the start of a
  // two-byte sequence.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // For E2 80 8B this gives 0x2000 | 0 | 0x0B = U+200B, which is_hidden then catches.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_hidden(char32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Calls `emit` with each code point's bytes and value, at most `max_chars` times.
template <class Emit>
void each_code_point(const std::string& valid, std::size_t max_chars, Emit&& emit) {
  std::size_t at = 0, count = 0;
  while (at < valid.size() && count < max_chars) {
    // The view below stays within the string only because the text is valid UTF-8; a sequence cut
    // off at the end would make it run past.
    std::size_t n = sequence_length(static_cast<unsigned char>(valid[at]));
    std::string_view one(valid.data() + at, n);
    emit(one, decode(one));
    at += n;
    ++count;
  }
}

}  // namespace

std::string sanitize_display_text(std::string_view text, std::size_t max_chars) {
  std::string valid = utf8_lossy(text);
  std::string out;
  // A code point takes at most four bytes, so a small limit keeps the reservation small for a long
  // text.
  out.reserve(std::min(valid.size(), max_chars * 4));
  // A hidden code point becomes one space and still counts: `a`, U+200B, `b` with a limit of 2
  // gives `a` and a space.
  each_code_point(valid, max_chars, [&](std::string_view bytes, char32_t cp) {
    if (is_hidden(cp))
      out.push_back(' ');
    else
      out.append(bytes);
  });
  return out;
}

std::string lossy_prefix(std::string_view bytes, std::size_t max_chars) {
  std::string valid = utf8_lossy(bytes);
  std::string out;
  // Control and invisible characters pass through unchanged here, unlike in sanitize_display_text.
  each_code_point(valid, max_chars, [&](std::string_view one, char32_t) { out.append(one); });
  return out;
}

}  // namespace kd::manager
