// Label texts: length in characters, NFC, the refused characters and the edge spaces.
#include "publish/base/label_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kd::manager {
namespace {

// Builds a text of n copies of a whole unit, since the std::string fill constructor can repeat
// only one byte. 64 copies of a three-byte character give 192 bytes, which is how the table tells
// a limit in characters from one in bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Limits are tested in pairs, the longest accepted text and the one a single character longer, so
// a change of the bound by one fails a row.
TEST(LabelText, Table) {
  struct Case {
    const char* what;
    // A literal is split where the letter after an escape is itself a hex digit: in "\x8B" "dio"
    // the d would otherwise be read as part of the escape.
    std::string text;
    // The limit belongs to the call: 128 letters pass here with 128.
    std::size_t max;
    bool valid;
  } cases[] = {
      {"plain", "Studio on ws1", 64, true},
      {"inner spaces", "a  b", 64, true},
      {"64 ASCII", std::string(64, 'x'), 64, true},
      {"65 ASCII", std::string(65, 'x'), 64, false},
      {"64 CJK characters", repeat("\xE6\xBC\xA2", 64), 64, true},  // 漢, three bytes each
      {"65 CJK characters", repeat("\xE6\xBC\xA2", 65), 64, false},
      {"64 astral characters", repeat("\xF0\x9F\x98\x80", 64), 64, true},  // counted as scalars, not units
      {"128 for machine", std::string(128, 'm'), 128, true},
      {"129 for machine", std::string(129, 'm'), 128, false},
      {"empty", "", 64, false},
      {"leading space", " Studio", 64, false},
      {"trailing space", "Studio ", 64, false},
      {"trailing no-break space", "Studio\xC2\xA0", 64, true},  // only U+0020 is refused at the edges
      {"tab inside", "a\tb", 64, false},
      {"DEL", "a\x7F", 64, false},
      {"C1 control", "a\xC2\x85", 64, false},
      {"Arabic letter mark", "a\xD8\x9C", 64, false},
      {"zero-width space", "Stu\xE2\x80\x8B" "dio", 64, false},
      {"right-to-left mark", "a\xE2\x80\x8F", 64, false},
      {"line separator", "a\xE2\x80\xA8", 64, false},
      {"right-to-left override", "\xE2\x80\xAE" "oidutS", 64, false},
      {"word joiner", "a\xE2\x81\xA0", 64, false},
      {"first isolate", "a\xE2\x81\xA6", 64, false},
      {"pop isolate", "a\xE2\x81\xA9", 64, false},
      {"byte order mark", "\xEF\xBB\xBF" "a", 64, false},
      {"just past a refused range", "a\xE2\x80\xAF", 64, true},  // U+202F narrow no-break space
      {"composed accent", "Caf\xC3\xA9", 64, true},
      {"decomposed accent", "Cafe\xCC\x81", 64, false},
      {"invalid UTF-8", "Caf\xC3", 64, false},
      {"a surrogate in UTF-8", "a\xED\xA0\x80", 64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_label_text(c.text, c.max), c.valid) << c.what;
}

}  // namespace
}  // namespace kd::manager
