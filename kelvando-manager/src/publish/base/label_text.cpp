// Label texts through ICU's NFC check.
#include "publish/base/label_text.hpp"

#include "kd/unicode.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace kd::manager {

namespace {

namespace unicode = kd::unicode;

// Characters a label may not hold: C0 and C1 controls with DEL, the Arabic letter mark, zero-width
// characters and directional marks, line and paragraph separators with the embedding and override
// controls, the word joiner, the isolates, and the byte order mark.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 8> refused_ranges{{
    {0x0000, 0x001F},
    {0x007F, 0x009F},
    {0x061C, 0x061C},
    {0x200B, 0x200F},
    {0x2028, 0x202E},
    {0x2060, 0x2060},
    {0x2066, 0x2069},
    {0xFEFF, 0xFEFF},
}};

bool is_refused(std::int32_t cp) {
  for (const auto& [first, last] : refused_ranges)
    if (cp >= first && cp <= last) return true;
  return false;
}

}  // namespace

bool is_valid_label_text(std::string_view text, std::size_t max_chars) {
  if (text.empty()) return false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (cp < 0 || ++chars > max_chars || is_refused(cp)) return false;
  }
  if (!unicode::is_nfc(text)) return false;
  return text.front() != ' ' && text.back() != ' ';
}

}  // namespace kd::manager
