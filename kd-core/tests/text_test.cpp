// Lossy UTF-8, log escaping and hexadecimal digits.
#include "kd/decimal.hpp"
#include "kd/hex.hpp"
#include "kd/text.hpp"
#include "kd/time_text.hpp"
#include "kd/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace kd {
namespace {

// Pins the results of the text, number, time and hexadecimal helpers, mostly through tables of
// inputs with the expected output. The tests share no state, so their order does not matter. Most
// loops print the case's text on a failure, which tells which row broke.
TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // No valid row contains anything to replace, so a text is valid exactly when the lossy form
    // equals it, and one table checks both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, LogEscapesCannotStartANewLine) {
  EXPECT_EQ(escape_for_log("ok\r\n2025-01-01T00:00:00Z ERROR forged"), "ok\\r\\n2025-01-01T00:00:00Z ERROR forged");
  EXPECT_EQ(escape_for_log("a\tb\x1b[31m\x7f"), "a\\tb\\u{1b}[31m\\u{7f}");
  // U+0085 and U+2028 also break lines in some viewers. The escape shows the code point, not the
  // UTF-8 bytes.
  EXPECT_EQ(escape_for_log("\xC2\x85 \xE2\x80\xA8"), "\\u{85} \\u{2028}");
  // A lone backslash stays as it is here, while the quoted form doubles it, since there it also
  // escapes the closing quote.
  EXPECT_EQ(escape_for_log("C:\\path"), "C:\\path");
  EXPECT_EQ(quote_for_log("say \"hi\"\n\\"), "\"say \\\"hi\\\"\\n\\\\\"");
}

// ASCII is answered without the property tables, and must answer as they do.
TEST(Unicode, WhiteSpaceAsThePropertySays) {
  for (std::int32_t cp = 0; cp < 0x100; ++cp) EXPECT_EQ(unicode::is_white_space(cp), bool(u_isUWhiteSpace(cp))) << cp;
  // U+2028 and U+3000 have the property; U+FEFF and U+200B do not, although they are invisible
  // too.
  for (std::int32_t cp : {0x2028, 0x3000, 0xFEFF, 0x200B}) EXPECT_EQ(unicode::is_white_space(cp), bool(u_isUWhiteSpace(cp))) << cp;
  EXPECT_FALSE(unicode::is_white_space(-1));
}

TEST(Decimal, PlusDigitsWithinTheBound) {
  struct Case {
    std::string text;
    std::uint64_t max;
    // nullopt stands for refused text. The bound itself is accepted and one more is not;
    // 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits, so the overflow must be
    // noticed while the digits are read.
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 9, 0},         {"+007", 9, 7},     {"10", 9, std::nullopt}, {"", 9, std::nullopt},
      {"+", 9, std::nullopt}, {"-1", 9, std::nullopt}, {"1 ", 9, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u}, {"4294967296", UINT32_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX}, {"18446744073709551616", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plus_decimal(c.text, c.max), c.value) << c.text;
}

TEST(TimeText, Rfc3339Forms) {
  using namespace std::chrono;
  auto t = sys_days{2025y / March / 1} + 8h + 15min + 2s + 123456us;
  EXPECT_EQ(rfc3339_micros(t), "2025-03-01T08:15:02.123456Z");
  EXPECT_EQ(rfc3339_millis(t), "2025-03-01T08:15:02.123Z");
  EXPECT_EQ(rfc3339_seconds(t), "2025-03-01T08:15:02Z");
  // 08:15:02 on that day is second 1740816902; of the 123456 microseconds only 123 whole
  // milliseconds remain.
  EXPECT_EQ(unix_millis(t), 1740816902123u);
}

// The millisecond form is written by hand: every field's padding, the truncation of the fraction, and times
// before the epoch.
TEST(TimeText, Rfc3339MillisAtTheEdges) {
  using namespace std::chrono;
  // Fractions round down, towards the past: one microsecond before the epoch is .999 of the
  // previous second, where cutting towards zero would give 1970. Likewise 999999 microseconds stay
  // .999 and do not carry into the next year.
  struct Case {
    SystemTime at;
    std::string_view text;
  } cases[] = {
      {SystemTime{}, "1970-01-01T00:00:00.000Z"},
      {SystemTime{} - 1us, "1969-12-31T23:59:59.999Z"},
      {sys_days{2026y / December / 31} + 23h + 59min + 59s + 999999us, "2026-12-31T23:59:59.999Z"},
      {sys_days{2026y / January / 2} + 3h + 4min + 5s + 6000us, "2026-01-02T03:04:05.006Z"},
      {sys_days{1700y / March / 1}, "1700-03-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_millis(c.at), c.text) << c.text;
}

TEST(Hex, LowerCaseDigitsAndTheirCheck) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017fabff");
  EXPECT_EQ(to_hex({}), "");
  struct Case {
    std::string_view text;
    // Empty text passes, so a caller that needs digits must check the length itself.
    bool lower_hex;
  } cases[] = {{"", true}, {"0123456789abcdef", true}, {"ABCDEF", false}, {"12g4", false}, {"ab cd", false}};
  for (const auto& c : cases) EXPECT_EQ(is_lower_hex(c.text), c.lower_hex) << c.text;
}

}  // namespace
}  // namespace kd
