// Which Runtime output lines become events, and what the events hold.
#include "runtime/runtime_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace kd::manager {
namespace {

using namespace runtime_event;

// Feeds single output lines to the recogniser and compares the resulting events, in the large
// table as short texts made by describe. The constants from here on are the valid parts from which
// the table builds its lines; bad variants are cut or extended from them. Further tests cover the
// steps around recognition: decoding raw bytes into text, which comes before it, cutting long
// messages, replacing control characters and finding the exit code marker.
const std::string hash_lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits as hash_lower. The table expects this one to come back in lower case, whereas a
// proof or a nonce in upper case is refused.
const std::string hash_upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string proof = std::string(64, 'a');
const std::string nonce = "0123456789abcdef0123456789abcdef";
// Ends with the space after the time, so a level word can be appended directly.
const std::string ts = "2025-03-01T08:15:02Z ";

// A readable form of an event, for the tables.
std::string describe(const std::optional<RuntimeEvent>& e) {
  if (!e) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // if constexpr is needed because each event type has other members: a branch for another
        // type is not instantiated and so need not compile.
        if constexpr (std::is_same_v<T, ProjectLoaded>) return "loaded " + v.kdp_sha256;
        if constexpr (std::is_same_v<T, Running>) return "running";
        if constexpr (std::is_same_v<T, ErrorLine>) return "error [" + v.message + "]";
        if constexpr (std::is_same_v<T, MonitorListening>) return "monitor " + std::to_string(v.port) + " " + v.proof;
        if constexpr (std::is_same_v<T, ReloadAnswer>) return "reload " + v.nonce;
      },
      *e);
}

TEST(RuntimeLine, RecognisedShapes) {
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {ts + "INFO Kelvando Runtime is running", "running"},
      {ts + "INFO Kelvando Runtime is running [pid 42]", "running"},
      {"INFO Kelvando Runtime is running", "none"},  // its first word is taken as the time stamp
      {"nospace", "none"},
      {"", "none"},
      {ts + "INFO Project loaded sha256=" + hash_lower, "loaded " + hash_lower},
      {ts + "INFO Project loaded name=x sha256=" + hash_upper + " at=1", "loaded " + hash_lower},
      {ts + "INFO Project loaded sha256=" + hash_lower.substr(1) + " sha256=" + hash_lower, "none"},
      {ts + "INFO Project loaded sha256=" + hash_lower + "0", "none"},
      {ts + "INFO Project loaded sha256=" + hash_lower.substr(1) + "g", "none"},
      {ts + "INFO Project loaded", "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:8123/ proof=" + proof, "monitor 8123 " + proof},
      {ts + "INFO IDE monitor listening proof=" + proof + " url=ws://127.0.0.1:1/", "monitor 1 " + proof},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:65535/ proof=" + proof, "monitor 65535 " + proof},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:1/ url=ws://127.0.0.1:2/ proof=" + proof,
       "monitor 2 " + proof},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:0/ proof=" + proof, "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:65536/ proof=" + proof, "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:123456/ proof=" + proof, "none"},
      {ts + "INFO IDE monitor listening url=ws://localhost:80/ proof=" + proof, "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:80 proof=" + proof, "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:/ proof=" + proof, "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:8a/ proof=" + proof, "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:80/ proof=" + std::string(64, 'A'), "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:80/ proof=" + std::string(63, 'a'), "none"},
      {ts + "INFO IDE monitor listening url=ws://127.0.0.1:80/", "none"},
      {ts + "ERROR Cannot open the port", "error [Cannot open the port]"},
      {ts + "ERROR   three spaces", "none"},
      {ts + "ERROR  two spaces  ", "error [two spaces]"},
      {ts + "ERROR \t tabbed message \u3000", "error [tabbed message]"},
      {ts + "ERROR ", "none"},
      {ts + "ERROR Kelvando Runtime halted", "none"},
      {ts + "ERROR Kelvando Runtime halted now", "error [Kelvando Runtime halted now]"},
      {ts + "ERROR Database gone exit_code=20", "error [Database gone]"},
      {ts + "ERROR a exit_code=1 b exit_code=2", "error [a exit_code=1 b]"},
      {ts + "ERRORS are fine", "none"},
      {ts + "WARN Something", "none"},
      {"KDRELOAD " + nonce + " {\"ok\":true}", "reload " + nonce},
      {"KDRELOAD " + nonce + " {\"ok\":true}  \t", "reload " + nonce},
      {"KDRELOAD " + nonce.substr(1) + " {}", "none"},
      {"KDRELOAD 0123456789ABCDEF0123456789abcdef {}", "none"},
      {"KDRELOAD " + nonce + " [1,2]", "none"},
      {"KDRELOAD " + nonce + " {} {}", "none"},
      {"KDRELOAD " + nonce + "{}", "none"},
      {"KDRELOAD " + nonce, "none"},
      // A reload-looking line is never read as a time-stamped line.
      {"KDRELOAD INFO Kelvando Runtime is running", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(recognise_runtime_line(c.line)), c.expected) << c.line;
    // Output is looked at line by line only around these pairs: a recognised line without one would be missed.
    if (c.expected == "none") continue;
    // A pair is two characters without a closing zero, so it is taken by reference to its array
    // and searched with an explicit length of 2.
    bool has_pair = std::any_of(std::begin(recognised_line_pairs), std::end(recognised_line_pairs),
                                [&](const char(&pair)[2]) { return c.line.find(std::string_view(pair, 2)) != std::string::npos; });
    EXPECT_TRUE(has_pair) << c.line;
  }
}

TEST(RuntimeLine, ReloadAnswerKeepsTheObject) {
  auto e = recognise_runtime_line("KDRELOAD " + nonce + " {\"changed\":[\"a\"],\"n\":3}");
  // Fatal on failure, because the std::get below would throw on a missing event or one of another
  // type.
  ASSERT_TRUE(e && std::holds_alternative<ReloadAnswer>(*e));
  const auto& answer = std::get<ReloadAnswer>(*e).answer;
  ASSERT_TRUE(answer.is_object());
  // find gives a null pointer for a missing key, so this has to hold before the result is
  // dereferenced.
  ASSERT_NE(answer.find("n"), nullptr);
  EXPECT_EQ(answer.find("n")->as_uint(), 3u);
}

TEST(RuntimeLine, ErrorTextKeepsItsFirst500Characters) {
  std::string message;
  for (int i = 0; i < 600; ++i) message += "\xC3\xA9";  // 600 two-byte characters
  auto e = recognise_runtime_line(ts + "ERROR " + message);
  ASSERT_TRUE(e && std::holds_alternative<ErrorLine>(*e));
  // The limit counts characters, not bytes: 500 characters of two bytes each are 1000 bytes. A
  // limit of 500 bytes would keep only 250 of them.
  EXPECT_EQ(std::get<ErrorLine>(*e).message, message.substr(0, 1000));
}

TEST(RuntimeLine, DecodingReplacesInvalidBytesAndDropsTrailingCarriageReturns) {
  EXPECT_EQ(decode_runtime_line("a\r\r"), "a");
  // Only the carriage returns at the end go; one inside the line stays.
  EXPECT_EQ(decode_runtime_line("a\rb\r"), "a\rb");
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(decode_runtime_line("x\xFFy\r"), "x\xEF\xBF\xBDy");
  // A marker elsewhere in a line with invalid bytes is still recognised.
  EXPECT_EQ(describe(recognise_runtime_line(decode_runtime_line("\xFF\xFE INFO Kelvando Runtime is running"))),
            "running");
}

TEST(RuntimeLine, WatcherTextHasNoControlCharacters) {
  struct Case {
    std::string in, out;
  };
  // One space replaces each control character, not each byte: C2 85 is the single character
  // U+0085. U+00A0 lies just past that control range and stays, as does the tab. Of an escape
  // sequence only the escape character goes, so "[31m" remains. The explicit length 5 keeps the
  // zero byte inside the string.
  const Case cases[] = {
      {"a\tb", "a\tb"},
      {"a\x1b[31mred", "a [31mred"},
      {"a\rb", "a b"},
      {std::string("nul\0x", 5), "nul x"},
      {"del\x7f", "del "},
      {"c1\xC2\x85x\xC2\x9F", "c1 x "},
      {"keep\xC2\xA0\xC3\xA9", "keep\xC2\xA0\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_control_chars(c.in), c.out) << c.in;
}

TEST(RuntimeLine, ExitCodeMarkerIsTheLastOne) {
  // The position is that of the space before the marker, so cutting there leaves "boom" without a
  // trailing space.
  EXPECT_EQ(find_exit_code_marker("boom exit_code=1"), 4u);
  EXPECT_EQ(find_exit_code_marker("a exit_code=1 b exit_code=2"), 15u);
  // With no space in front, the text does not count as a marker.
  EXPECT_EQ(find_exit_code_marker("exit_code=1"), std::nullopt);
}

}  // namespace
}  // namespace kd::manager
