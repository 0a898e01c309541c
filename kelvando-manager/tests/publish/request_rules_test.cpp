// The small rules of the publish API: query pairs, content length and type, path ids, log line counts, the
// error table and bodies, display texts, the version object and the reply headers.
#include "publish/base/api_error.hpp"
#include "publish/server/connection.hpp"
#include "publish/base/display_text.hpp"
#include "publish/routes/request_frame.hpp"
#include "publish/server/router.hpp"
#include "publish/routes/status_views.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The result has two levels: an outer nullopt is a refused query, while an empty list is a valid
// query with no pairs.
TEST(QueryPairs, SplitWithoutDecodingAndRefuseEmptyOrRepeatedPieces) {
  struct Case {
    std::optional<std::string_view> query;
    std::optional<Pairs> pairs;
  };
  // A piece is split at its first '=', so "a=b=c" is a with "b=c", and "%2F" and "+" stay as they
  // were sent. A piece without '=' is refused, and so is the empty piece that a trailing '&' or a
  // double '&&' leaves. A name given twice refuses the whole query; neither value wins.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, Pairs{}},
           {"lines=5", Pairs{{"lines", "5"}}},
           {"a=b=c", Pairs{{"a", "b=c"}}},
           {"a=", Pairs{{"a", ""}}},
           {"p=%2F&q=+", Pairs{{"p", "%2F"}, {"q", "+"}}},
           {"a", std::nullopt},
           {"a=1&a=2", std::nullopt},
           {"a=1&", std::nullopt},
           {"a=1&&b=2", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_query_pairs(c.query), c.pairs) << c.query.value_or("(none)");
  }
}

// The result is a number only for a value made of digits throughout; signs, inner spaces and a hex
// prefix all refuse it.
TEST(RequestHeaders, ContentLengthIsPlainDigitsThatFit) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  };
  // The bound is on digits, not on the value: 18446744073709551615 would still fit 64 bits, but it
  // has 20 digits and is refused. Any number of 19 digits fits, so 9999999999999999999 is read
  // without a chance of overflow.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"65537", 65537},
                                         {"18446744073709551615", std::nullopt},  // 20 digits
                                         {"9999999999999999999", 9999999999999999999ull},
                                         {"+5", std::nullopt},
                                         {"5 5", std::nullopt},
                                         {"", std::nullopt},
                                         {"0x10", std::nullopt}}) {
    http::fields headers;
    headers.set(http::field::content_length, c.value);
    EXPECT_EQ(request_content_length(headers), c.length) << c.value;
  }
  // A missing header gives the same nullopt as an unreadable one, so a caller that must tell them
  // apart has to look at the header itself.
  EXPECT_EQ(request_content_length(http::fields{}), std::nullopt);
}

TEST(RequestHeaders, ContentTypeMatchesTheMediaTypeWithOrWithoutParameters) {
  struct Case {
    const char* value;
    bool json;
  };
  // The part before ';' is compared without regard to case and with the spaces around it dropped.
  // It must match as a whole: "application/json-seq" and "application/jsonp" begin with the wanted
  // type and still fail. The control byte \x01 is not dropped like a space.
  for (const Case& c : std::vector<Case>{{"application/json", true},
                                         {"APPLICATION/JSON; charset=UTF-8", true},
                                         {" application/json ;charset=utf-8", true},
                                         {"application/json-seq", false},
                                         {"text/json", false},
                                         {"application/jsonp", false},
                                         {"application/json\x01", false}}) {
    http::fields headers;
    headers.set(http::field::content_type, c.value);
    EXPECT_EQ(request_content_type_is(headers, "application/json"), c.json) << c.value;
  }
  EXPECT_FALSE(request_content_type_is(http::fields{}, "application/json"));
}

TEST(PathIds, ProjectIdsTakeEitherCaseStagingIdsLowerCaseOnly) {
  // After the upper-case "KDP_" come hex digits in groups of 8, 4, 4, 4 and 12, joined by
  // underscores. The refusals below each break one part: the prefix, a separator, the length (one
  // digit short) and the last digit ('g').
  EXPECT_TRUE(is_project_id("KDP_6f1c2a9e_4b7d_4e21_9a3c_5d8e7f6a1b20"));
  EXPECT_TRUE(is_project_id("KDP_6F1C2A9E_4B7D_4E21_9A3C_5D8E7F6A1B20"));
  EXPECT_FALSE(is_project_id("kdp_6f1c2a9e_4b7d_4e21_9a3c_5d8e7f6a1b20"));
  EXPECT_FALSE(is_project_id("KDP_6f1c2a9e-4b7d_4e21_9a3c_5d8e7f6a1b20"));
  EXPECT_FALSE(is_project_id("KDP_6f1c2a9e_4b7d_4e21_9a3c_5d8e7f6a1b2"));
  EXPECT_FALSE(is_project_id("KDP_6f1c2a9e_4b7d_4e21_9a3c_5d8e7f6a1b2g"));
  // A staging id is exactly 32 hex digits; one upper-case letter or a 31st digit as the last is
  // enough to refuse it.
  EXPECT_TRUE(is_staging_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_staging_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_staging_id("0123456789abcdef0123456789abcde"));
}

TEST(LogLines, AreOneToFiveHundredWithoutSignOrLeadingZero) {
  // No value at all means the default of 200, while a value that is present but wrong is refused
  // and does not fall back to it.
  EXPECT_EQ(parse_log_lines(std::nullopt), 200u);
  EXPECT_EQ(parse_log_lines("1"), 1u);
  EXPECT_EQ(parse_log_lines("500"), 500u);
  // "050" would be in range as 50 and fails only for its leading zero; "501" is the first number
  // past the upper end.
  for (std::string_view bad : {"0", "050", "501", "+5", "-1", "", "1000", "5a"}) EXPECT_EQ(parse_log_lines(bad), std::nullopt) << bad;
}

TEST(ApiErrors, TakeTheirStatusAndDefaultTextFromTheTable) {
  struct Case {
    std::string_view code;
    unsigned status;
    std::string_view text;
  };
  // A code that is not in the table gets the status and text of "internal", so a mistyped code
  // still makes a valid reply. Codes are matched exactly as written, which is why "Rate_limited"
  // ends there too. Different codes may share a text, as the 405 and 400 rows do.
  for (const Case& c : std::vector<Case>{
           {"internal", 500, "The server could not complete the request"},
           {"no_such_code", 500, "The server could not complete the request"},
           {"method_not_allowed", 405, "The request is not valid"},
           {"bad_request", 400, "The request is not valid"},
           {"key_revoked", 401, "This IDE key was revoked on the server; pair with the server again"},
           {"insufficient_storage", 507, "The server does not have enough free disk space"},
           {"Rate_limited", 500, "The server could not complete the request"},
       }) {
    auto row = api_error_status(c.code);
    EXPECT_EQ(row.status, c.status) << c.code;
    EXPECT_EQ(row.text, c.text) << c.code;
  }
}

TEST(ApiErrors, BodiesSortTheirKeysWithTheExtras) {
  // Without a text of its own the error takes the message of the table. The bodies are compared as
  // whole strings, so the sorted place of "current" before "error" is checked as well.
  auto conflict = ApiError::of("version_conflict").with("current", nlohmann::json{{"seq", 3}});
  EXPECT_EQ(api_error_body(conflict).dump(),
            R"({"current":{"seq":3},"error":"version_conflict","message":"The server has a different version of the project than this IDE last saw"})");
  // A text given to of() replaces the one of the table.
  auto busy = ApiError::of("staging_busy", "own text").with("holder", nlohmann::json{{"keyName", "x"}});
  EXPECT_EQ(api_error_body(busy).dump(), R"({"error":"staging_busy","holder":{"keyName":"x"},"message":"own text"})");
}

TEST(DisplayText, HidesControlAndInvisibleCharactersAndCutsByCharacters) {
  // Tab, newline and DEL each become one space. The literal is split before "d" because a hex
  // escape would otherwise take the d as another digit.
  EXPECT_EQ(sanitize_display_text("a\tb\nc\x7f" "d", 100), "a b c d");
  // The zero-width space, the direction marks and the byte order mark become spaces one for one,
  // and the two at the end are not trimmed.
  EXPECT_EQ(sanitize_display_text("x\u200By\u202Ez\uFEFF\u2066", 100), "x y z  ");
  // The limit of 2 keeps two characters, which are four bytes here, so a character is never cut in
  // half.
  EXPECT_EQ(sanitize_display_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  // A byte that is not valid UTF-8 becomes U+FFFD, so the result can always be put into JSON.
  EXPECT_EQ(sanitize_display_text("ok\xff", 10), "ok\xEF\xBF\xBD");
  // The lead byte \xC3 lacks its second byte and is replaced alone; the "(" after it survives.
  EXPECT_EQ(lossy_prefix("\xC3\x28" "abc", 3), "\xEF\xBF\xBD(a");
}

TEST(VersionObject, ShowsOnlyTimeStampsOfTheRightShape) {
  struct Case {
    const char* built_at;
    bool shown;
  };
  // Only the shape is judged, not the calendar, so 9999-99-99T99:99:99Z passes. A fraction needs
  // one to nine digits after its dot, and the time must end in Z; an offset is refused.
  for (const Case& c : std::vector<Case>{{"2024-05-01T08:30:00Z", true},
                                         {"2024-05-01T08:30:00.123456789Z", true},
                                         {"9999-99-99T99:99:99Z", true},
                                         {"2024-05-01T08:30:00+02:00", false},
                                         {"2024-05-01T08:30:00.Z", false},
                                         {"2024-05-01 08:30:00Z", false},
                                         {"2024-05-01T08:30:00.1234567890Z", false}})
    EXPECT_EQ(is_utc_time_shape(c.built_at), c.shown) << c.built_at;

  VersionRecord r;
  r.seq = 4;
  r.kdp_sha256 = std::string(64, 'a');
  // A time of the wrong shape is shown as null and does not fail the whole object. The note, which
  // is never set here, is null as well.
  r.built_at = "not a time";
  r.published_at_ms = 1714552200250;
  r.published_by = KeyRef{"00000000000000a1", "Test IDE"};
  r.kind = PublishKind::publish;
  EXPECT_EQ(version_record_json(r).dump(),
            R"({"builtAt":null,"kdpSha256":")" + std::string(64, 'a') +
                R"(","kind":"publish","note":null,"publishedAt":"2024-05-01T08:30:00.250Z","publishedBy":{"keyId":"00000000000000a1","keyName":"Test IDE"},"seq":4})");
  // A time before 1970 must be rounded down to its second: -1 ms is second -1 plus 999 ms, not
  // second 0 minus 1 ms.
  r.published_at_ms = -1;
  EXPECT_EQ(version_record_json(r)["publishedAt"], "1969-12-31T23:59:59.999Z");
  // A time too large to be shown as a date falls back to the epoch.
  r.published_at_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(version_record_json(r)["publishedAt"], "1970-01-01T00:00:00.000Z");
}

TEST(Replies, CarryTheFixedHeadersInOrder) {
  HttpReply json = json_response(201, nlohmann::json{{"b", 1}, {"a", 2}});
  std::vector<std::string> names;
  for (const auto& field : json) names.emplace_back(field.name_string());
  // The fields are listed in the order they were set, so this compares the order as well as the
  // names.
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options"}));
  EXPECT_EQ(json.body(), R"({"a":2,"b":1})");
  HttpReply empty = no_content_response();
  // This has to be an ASSERT, because the next line reads the first field and there must be one.
  ASSERT_EQ(std::distance(empty.begin(), empty.end()), 1);
  EXPECT_EQ(empty.begin()->name_string(), "cache-control");
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point(std::chrono::seconds(1714552200))),
            "Wed, 01 May 2024 08:30:00 GMT");
}

}  // namespace
}  // namespace kd::manager
