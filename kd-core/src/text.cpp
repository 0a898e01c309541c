// UTF-8 decoding and log-safe escaping.
#include "kd/text.hpp"

#include <cstring>

#include <fmt/format.h>

#include <cstdint>

namespace kd {

namespace {

// Decodes UTF-8 strictly and builds on that the lossy copy, the validity check and the two log
// escapes. walk_utf8 cuts the input into valid characters and bad runs and hands each to a
// callback, with this constant standing in for a bad run; the callers differ only in what they
// append. is_valid_utf8 calls the decoder directly and stops at the first bad sequence.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the front of s, or 0 when it is not one; sets cp.
std::size_t decode_one(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // C0 and C1 could only start overlong forms, so they are no lead bytes. E2 82 AC starts with
  // 0x2, becomes 0x82, then 0x20AC.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0, as well as surrogates and values
  // past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (the usual "maximal subpart" rule).
std::size_t invalid_run(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // Must accept the same lead bytes as decode_one; any other byte is a run of one.
  std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    // The second byte has a narrower range after four leads, which rules out overlong forms,
    // surrogates and values above 0x10FFFF. So ED A0 80 gives three runs of one byte, while E2 82
    // followed by `A` gives one run of two and keeps the `A`.
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (c == 0xE0) lo = 0xA0;
      else if (c == 0xED) hi = 0x9F;
      else if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;
    }
    if (b(i) < lo || b(i) > hi) break;
  }
  return i;
}

// Each turn removes at least one byte, because invalid_run never returns 0, so the loop ends on
// any input.
template <class Emit>
void walk_utf8(std::string_view bytes, Emit&& emit) {
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t n = decode_one(bytes, cp);
    if (n == 0) {
      emit(U'\uFFFD', replacement);
      bytes.remove_prefix(invalid_run(bytes));
    } else {
      emit(cp, bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
}

bool is_control(char32_t cp) {
  // Beyond ASCII, this takes in the C1 controls and the line and paragraph separators, which some
  // viewers show as line breaks.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to the three of the replacement.
  out.reserve(bytes.size());
  walk_utf8(bytes, [&](char32_t, std::string_view raw) { out.append(raw); });
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  while (!bytes.empty()) {
    // Runs of ASCII, which most texts are, eight bytes at a time.
    while (bytes.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data(), 8);
      // The word only tells that some byte is not ASCII. The steps below then go one byte at a
      // time up to it.
      if ((word & high_bits) != 0) break;
      bytes.remove_prefix(8);
    }
    if (bytes.empty()) break;
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    char32_t cp;
    std::size_t n = decode_one(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Leaves backslashes and quotes alone, so a typed `\n` and a real line feed look the same in the
// result; quote_for_log keeps them apart.
std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk_utf8(text, [&](char32_t cp, std::string_view raw) {
    if (!is_control(cp)) {
      out.append(raw);
      return;
    }
    switch (cp) {
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\t': out += "\\t"; break;
      default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  });
  return out;
}

std::string quote_for_log(std::string_view text) {
  std::string out = "\"";
  walk_utf8(text, [&](char32_t cp, std::string_view raw) {
    if (cp == U'"') out += "\\\"";
    else if (cp == U'\\') out += "\\\\";
    else if (cp == U'\r') out += "\\r";
    else if (cp == U'\n') out += "\\n";
    else if (cp == U'\t') out += "\\t";
    else if (is_control(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else out.append(raw);
  });
  out += '"';
  return out;
}

// Returns a view into the caller's text, which must stay alive as long as the result is used.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(space);
  // Without this, text of nothing but spaces would pass npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace kd
