// The reply and event lines byte for byte: member order, key order of data and events, string escaping.
#include "kd/control/control_event.hpp"
#include "kd/control/control_reply.hpp"
#include "kd/control/json_line_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kd::control {
namespace {

using json::Ordered;

// A project status as its builder makes it: keys in the status's field order, nested blocks likewise.
struct FakeStatus {
  // The keys go in neither sorted nor reversed, and `running` has sha256 before builtAt, so a line
  // shows at both levels whether the writer sorted the keys or kept their order.
  Ordered to_json() const {
    Ordered s;
    s["uuid"] = "KDP_1";
    s["name"] = "Plant";
    s["folder"] = "/srv/Plant";
    s["folderMissing"] = false;
    s["state"] = "running";
    // A null member has to appear in the line as `"pid":null`; it is not left out.
    s["pid"] = nullptr;
    s["exitCode"] = -1;
    s["httpsPort"] = 8443;
    s["httpPort"] = 8080;
    s["running"] = Ordered{{"sha256", "ab"}, {"builtAt", "2026"}, {"takenMs", 17}};
    s["autoStart"] = true;
    s["backup"] = nullptr;
    return s;
  }
};

// The form inside replies: the same members as in FakeStatus, sorted by key at both levels.
constexpr std::string_view sorted_status =
    R"({"autoStart":true,"backup":null,"exitCode":-1,"folder":"/srv/Plant","folderMissing":false,"httpPort":8080,)"
    R"j("httpsPort":8443,"name":"Plant","pid":null,"running":{"builtAt":"2026","sha256":"ab","takenMs":17},)j"
    R"j("state":"running","uuid":"KDP_1"})j";
// The form inside status events: the order in which FakeStatus sets the keys.
constexpr std::string_view field_order_status =
    R"j({"uuid":"KDP_1","name":"Plant","folder":"/srv/Plant","folderMissing":false,"state":"running","pid":null,)j"
    R"j("exitCode":-1,"httpsPort":8443,"httpPort":8080,"running":{"sha256":"ab","builtAt":"2026","takenMs":17},)j"
    R"("autoStart":true,"backup":null})";

// The data is built with `protocol` first but written with `capabilities` first, since a reply
// sorts its data keys. The user holds a single backslash, which JSON doubles.
TEST(ReplyLine, HelloAsTheCtlToolReadsIt) {
  Ordered data;
  data["protocol"] = protocol_version;
  data["managerVersion"] = "2.0.6";
  data["user"] = "host\\user";
  data["capabilities"] = hello_capabilities();
  EXPECT_EQ(encode_reply_line(ok_reply(1, data)),
            R"({"v":1,"id":1,"ok":true,"data":{"capabilities":["ideSession","logFollow","reload","monitor","quietStart"],)"
            R"("managerVersion":"2.0.6","protocol":1,"user":"host\\user"}})"
            "\n");
}

// hello_reply takes the version and user directly instead of a JSON object. Comparing it with the
// generic reply keeps the two in step: a member added to one has to be added to the other.
TEST(ReplyLine, TheWrittenHelloIsTheGenericHello) {
  struct Case {
    // The rows cover the largest 64-bit id, empty texts, and a user with a control byte, a DEL and
    // a byte that is not UTF-8.
    std::uint64_t id;
    std::string version;
    std::string user;
  } cases[] = {
      {1, "2.0.6", "host\\user"},
      {18446744073709551615u, "", ""},
      {7, "2.1.0-rc \"x\"", "DOMAIN\\Jürgen \x01\x7f\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Ordered data;
    data["protocol"] = protocol_version;
    data["managerVersion"] = c.version;
    data["user"] = c.user;
    data["capabilities"] = hello_capabilities();
    // This shows only that the two agree; the exact bytes are pinned by the test above.
    EXPECT_EQ(encode_reply_line(hello_reply(c.id, c.version, c.user)), encode_reply_line(ok_reply(c.id, data)));
  }
}

// A success always shows `data`, even as null, while a plain failure has no such member. When both
// are there, `data` comes before `error`. The id 18446744073709551615 must keep all its digits,
// which a double could not hold.
TEST(ReplyLine, ShapesOfSuccessFailureAndBoth) {
  struct Case {
    ControlReply reply;
    std::string line;
  } cases[] = {
      {error_reply(3, ErrorCode::not_found, R"(No registered project "nope")"),
       R"({"v":1,"id":3,"ok":false,"error":{"code":"not_found","message":"No registered project \"nope\""}})"},
      {error_reply(18446744073709551615u, ControlError::of(ErrorCode::busy, "The project is busy; try again")),
       R"({"v":1,"id":18446744073709551615,"ok":false,"error":{"code":"busy","message":"The project is busy; try again"}})"},
      {value_to_reply(4, Result<Ordered, ControlError>(Ordered(nullptr))), R"({"v":1,"id":4,"ok":true,"data":null})"},
      {value_to_reply(5, Result<Ordered, ControlError>(ControlError::of(ErrorCode::internal, "Cannot read the log (x)"))),
       R"j({"v":1,"id":5,"ok":false,"error":{"code":"internal","message":"Cannot read the log (x)"}})j"},
      {status_to_reply(6, Result<FakeStatus, ControlError>(FakeStatus{})),
       R"({"v":1,"id":6,"ok":true,"data":)" + std::string(sorted_status) + "}"},
      {[] {
         // error_reply sets no data, so the failure that also carries a status gets it afterwards.
         ControlReply r = error_reply(7, ErrorCode::failed, "The project stopped before it was running");
         r.data = FakeStatus{}.to_json();
         return r;
       }(),
       R"({"v":1,"id":7,"ok":false,"data":)" + std::string(sorted_status) +
           R"j(,"error":{"code":"failed","message":"The project stopped before it was running"}})j"},
      {ok_reply(8, project_statuses_to_json(std::vector<FakeStatus>(2))),
       R"({"v":1,"id":8,"ok":true,"data":[)" + std::string(sorted_status) + "," + std::string(sorted_status) + "]}"},
      {ok_reply(9, project_statuses_to_json(std::vector<FakeStatus>{})), R"({"v":1,"id":9,"ok":true,"data":[]})"},
  };
  // The table leaves out the line feed that ends every line; it is added here.
  for (const auto& c : cases) EXPECT_EQ(encode_reply_line(c.reply), c.line + "\n");
}

// Keys are compared as raw bytes, without regard to language or case: B (0x42), _ (0x5F), a
// (0x61), then é (0xC3). The object inside the array is sorted too.
TEST(ReplyLine, DataKeysInByteOrderAtEveryDepth) {
  Ordered data;
  data["b"] = Ordered{{"z", 1}, {"Z", 2}, {"a", Ordered::array({Ordered{{"y", 1}, {"x", 2}}})}};
  data["a"] = 1;
  data["\xC3\xA9"] = 3;  // é: its first byte sorts after every ASCII key
  data["B"] = 2;
  data["_"] = 4;
  EXPECT_EQ(encode_reply_line(ok_reply(1, data)),
            R"({"v":1,"id":1,"ok":true,"data":{"B":2,"_":4,"a":1,"b":{"Z":2,"a":[{"x":2,"y":1}],"z":1},"é":3}})" "\n");
}

// Events keep the order in which they are built, so the status here matches field_order_status,
// while a reply would sort it. The monitor token is written out in full: SecretText hides it in
// log texts, not on the line to the client.
TEST(EventLine, EachKindInItsDeclaredOrder) {
  struct Case {
    ControlEvent event;
    std::string line;
  } cases[] = {
      {event::Status{FakeStatus{}.to_json()}, R"({"v":1,"event":"status","project":)" + std::string(field_order_status) + "}"},
      {event::Removed{"KDP_1"}, R"({"v":1,"event":"removed","uuid":"KDP_1"})"},
      {event::Log{"KDP_1", {"first", "second \"q\""}}, R"({"v":1,"event":"log","project":"KDP_1","lines":["first","second \"q\""]})"},
      {event::Log{"KDP_1", {}}, R"({"v":1,"event":"log","project":"KDP_1","lines":[]})"},
      {event::LogGap{"KDP_1", 18446744073709551615u},
       R"({"v":1,"event":"logGap","project":"KDP_1","skipped":18446744073709551615})"},
      {event::Monitor{"KDP_1", "ws://127.0.0.1:9001/", std::string(64, 'a'), SecretText(std::string(64, 'b'))},
       R"({"v":1,"event":"monitor","project":"KDP_1","url":"ws://127.0.0.1:9001/","proof":")" + std::string(64, 'a') +
           R"(","token":")" + std::string(64, 'b') + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_event_line(c.event), c.line + "\n");
}

// DEL, the slash and valid non-ASCII text pass unchanged, even U+2028, which the command log does
// escape. Each byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD. The row with a NUL gives
// its length, since the string would otherwise end there.
TEST(JsonLineWriter, OnlyQuoteBackslashAndControlBytesAreEscaped) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"/ \x7f Grüße ☃ \U0001F600 \u2028", "\"/ \x7f Grüße ☃ \U0001F600 \u2028\""},
      {"bad \xff\xfe byte", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
  // The same escaping inside data, event texts and error messages: a line never breaks.
  std::string msg = encode_reply_line(error_reply(1, ErrorCode::invalid, "x\ny"));
  // The first line feed found is the last byte, so the one inside the message was escaped and a
  // reader that splits at line feeds sees a single line.
  EXPECT_EQ(msg.find('\n'), msg.size() - 1);
}

TEST(JsonLineWriter, NumbersAndOtherScalars) {
  // The smallest 64-bit number is written as a subtraction because 9223372036854775808 does not
  // fit a long long literal. NaN and infinity have no form in JSON and come out as null.
  Ordered v = Ordered::array({true, false, nullptr, -9223372036854775807LL - 1, 18446744073709551615ULL, 0.5, 1e300,
                              std::nan(""), HUGE_VAL});
  std::string out;
  append_json_value(out, v, KeyOrder::as_built);
  EXPECT_EQ(out, "[true,false,null,-9223372036854775808,18446744073709551615,0.5,1e+300,null,null]");
}

// Byte by byte, as the protocol states it: the reference for the writer, which copies runs eight at a time.
std::string escaped_byte_by_byte(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative, pass the test for c < 0x20 and
    // be escaped by mistake.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

// Besides the bytes to escape, the pieces hold their neighbours in value: the space after 0x1f, !
// and # around the quote, [ and ] around the backslash. A range test that is off by one shows up
// there.
TEST(JsonLineWriter, EveryByteThatNeedsALookIsFoundAtEveryPlaceOfARun) {
  // Each special piece at each offset of a 19-byte ASCII text, so that it falls in every lane of the
  // eight-byte steps and in the tail.
  const std::vector<std::string> pieces = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", "\x7f", " ",
                                           "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9d\x84\x9e", "!", "~", "#", "]", "["};
  for (const auto& piece : pieces) {
    // Runs to 19 inclusive, which puts the piece after the last letter. With a one-byte piece the
    // text has 20 bytes: two steps of eight and a tail of four.
    for (std::size_t at = 0; at <= 19; ++at) {
      std::string text(19, 'a');
      text.insert(at, piece);
      // Starts with a byte in it, so that a writer that replaced the output instead of appending
      // would be noticed.
      std::string out = "x";
      append_json_string(out, text);
      EXPECT_EQ(out, "x" + escaped_byte_by_byte(text)) << "piece " << piece << " at " << at;
    }
  }
  // A byte that is not UTF-8 after a run of ASCII: the whole text is replaced, not only its tail.
  for (std::size_t at = 0; at <= 19; ++at) {
    std::string text(19, 'a');
    // The quote right after the bad byte must still be escaped once the byte is replaced.
    text.insert(at, "\xff\"");
    std::string out;
    append_json_string(out, text);
    // The reference does not repair UTF-8, so it is given the text with EF BF BD already in place.
    // For at = 3 that is three letters, the replacement, the quote and sixteen letters.
    EXPECT_EQ(out, escaped_byte_by_byte(std::string(at, 'a') + "\xef\xbf\xbd\"" + std::string(19 - at, 'a')));
  }
}

}  // namespace
}  // namespace kd::control
