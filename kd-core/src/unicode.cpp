// Unicode services on ICU.
#include "kd/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kd::unicode {

// Needs at < text.size(), because U8_NEXT reads a byte before it compares with the length.
// Ill-formed input gives -1, yet at still moves on by at least one byte, so loops over the text
// end.
std::int32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? -1 : c;
}

bool is_white_space(std::int32_t cp) {
  // ASCII, which most texts are, without the property tables: tab to carriage return, and the space.
  if (cp >= 0 && cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return cp >= 0 && u_isUWhiteSpace(cp);
}

// The root locale keeps the result independent of the machine's language: "I" becomes "i" even on
// a Turkish system. The byte length may change.
std::string to_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = next_code_point(text, at);
    if (cp < 0) return std::nullopt;
    // Code points from U+10000 up take a surrogate pair, so "a" plus one emoji counts 3.
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

// Counts code points, not bytes or visible characters. An ill-formed sequence counts as one and
// its bytes are copied unchanged.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) next_code_point(text, at);
  return std::string(text.substr(0, at));
}

bool is_nfc(std::string_view text) {
  // Must come first: fromUTF8 puts U+FFFD in place of bad bytes, and the normalizer would then
  // judge a text other than the caller's.
  if (!utf16_length(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const bool normalized = nfc->isNormalized(s, status);
  return U_SUCCESS(status) && normalized;
}

}  // namespace kd::unicode
