// Request lines as clients write them: every command's form, the field rules and what an unreadable line gets.
#include "kd/control/request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kd::control {
namespace {

// The reply line for an outcome, "<request>" for a request to carry out, "<close>" for a silent close.
std::string outcome_text(std::string_view line) {
  // A line ends in one of three ways, so the two alternatives without text of their own get a
  // marker and the remaining one is encoded. The encoded reply keeps its closing newline, which is
  // why the expected texts below end in "\n".
  LineOutcome o = read_request_line(line);
  if (std::holds_alternative<Request>(o)) return "<request>";
  if (std::holds_alternative<CloseConnection>(o)) return "<close>";
  return encode_reply_line(std::get<ControlReply>(o));
}

// Gives the command alone, for checks that don't look at v or id. A failed parse is reported with
// the parser's own message and yields Command{}, the first alternative, cmd::Hello; the caller's
// comparison still runs on that value, but the test has already failed.
Command parsed(std::string_view line) {
  auto r = parse_request(line);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().text());
  return r ? r->command : Command{};
}

SecretText secret(std::string_view s) { return SecretText(s); }

TEST(RequestParse, EveryCommandInItsMainForm) {
  BackupScheduleInput weekly{BackupFrequency::weekly, 2, "03:30", "/srv/backup", 7, {"folder", "data"}, secret("pa55word!"),
                             true, true};
  RestoredInfo info{"/srv/b/P.kdbak", "2026-01-02T03:04:05Z", {"data"}, "2026-01-02T04:00:00Z", {secret("ab12")}};
  // A row's place is its command's index in the variant, from hello at 0 to publishAllow at 26. A
  // new command needs its row at the place of its tag, not simply at the end.
  struct Case {
    std::string fields;
    Command expected;
  } cases[] = {
      {R"("cmd":"hello")", cmd::Hello{}},
      {R"("cmd":"list")", cmd::List{}},
      {R"("cmd":"add","folder":"/srv/Plant","autoStart":true)", cmd::Add{"/srv/Plant", true}},
      {R"("cmd":"remove","project":"Plant")", cmd::Remove{"Plant"}},
      {R"("cmd":"start","project":"Plant")", cmd::Start{"Plant"}},
      {R"("cmd":"stop","project":"")", cmd::Stop{""}},
      {R"("cmd":"restart","project":"KDP_1")", cmd::Restart{"KDP_1"}},
      {R"("cmd":"autoStart","project":"Plant","value":false)", cmd::AutoStart{"Plant", false}},
      {R"("cmd":"apply","project":"Plant")", cmd::Apply{"Plant"}},
      {R"("cmd":"rollback","project":"Plant")", cmd::Rollback{"Plant"}},
      {R"("cmd":"logs","project":"Plant","lines":50)", cmd::Logs{"Plant", 50}},
      {R"("cmd":"watch")", cmd::Watch{}},
      {R"("cmd":"ideSession","project":"Plant","tail":10)", cmd::IdeSession{"Plant", 10}},
      {R"("cmd":"ideStart","project":"Plant")", cmd::IdeStart{"Plant"}},
      {R"("cmd":"ideApply","project":"Plant")", cmd::IdeApply{"Plant"}},
      {R"("cmd":"reload","project":"Plant","nonce":"n-1")", cmd::Reload{"Plant", "n-1"}},
      {R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"weekly","weekday":2,"time":"03:30",)"
       R"("folder":"/srv/backup","keep":7,"parts":["folder","data"],"password":"pa55word!","keepPassword":true,)"
       R"("checkOnly":true})",
       cmd::BackupSchedule{"P", weekly}},
      {R"("cmd":"backupRun","project":"Plant")", cmd::BackupRun{"Plant"}},
      {R"("cmd":"restored","project":"P","info":{"file":"/srv/b/P.kdbak","createdAt":"2026-01-02T03:04:05Z",)"
       R"("parts":["data"],"ts":"2026-01-02T04:00:00Z","token":"ab12"})",
       cmd::Restored{"P", info}},
      {R"("cmd":"restoreBegin","project":"Plant")", cmd::RestoreBegin{"Plant"}},
      {R"("cmd":"restoreEnd","project":"Plant","token":"ab12")", cmd::RestoreEnd{"Plant", {secret("ab12")}}},
      {R"("cmd":"publishStatus")", cmd::PublishStatus{}},
      {R"("cmd":"publishEnable","enabled":true,"port":8443)", cmd::PublishEnable{true, 8443}},
      {R"("cmd":"publishPairingCode")", cmd::PublishPairingCode{}},
      {R"("cmd":"publishCancelPairing")", cmd::PublishCancelPairing{}},
      {R"("cmd":"publishRevokeKey","keyId":"k1")", cmd::PublishRevokeKey{"k1"}},
      {R"("cmd":"publishAllow","project":"Plant","value":true)", cmd::PublishAllow{"Plant", true}},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    std::string line = R"({"v":1,"id":7,)" + c.fields + "}";
    auto r = parse_request(line);
    ASSERT_TRUE(r) << line << ": " << r.error().text();
    EXPECT_EQ(r->v, 1u);
    EXPECT_EQ(r->id, 7u);
    EXPECT_EQ(r->command, c.expected) << line;
    // EXPECT_EQ evaluates each argument once, so the increment inside it counts one per row. The
    // third row, add, must have index 2.
    EXPECT_EQ(r->command.index(), index++) << "the table follows the order of the tags";
  }
  // Catches a command that was added without a row: the 27 rows leave index at 27, which must
  // equal the number of commands.
  EXPECT_EQ(index, command_count);
}

TEST(RequestParse, DefaultsOfMissingOptionalFields) {
  struct Case {
    std::string line;
    Command expected;
  } cases[] = {
      {R"({"v":1,"id":1,"cmd":"add","folder":"/p"})", cmd::Add{"/p", false}},
      {R"({"v":1,"id":1,"cmd":"logs","project":"P"})", cmd::Logs{"P", 200}},
      {R"({"v":1,"id":1,"cmd":"ideSession","project":"P"})", cmd::IdeSession{"P", 0}},
      {R"({"v":1,"id":1,"cmd":"publishEnable","enabled":false})", cmd::PublishEnable{false, std::nullopt}},
      {R"({"v":1,"id":1,"cmd":"publishEnable","enabled":true,"port":null})", cmd::PublishEnable{true, std::nullopt}},
      {R"({"v":1,"id":1,"cmd":"publishEnable","enabled":true,"port":0})", cmd::PublishEnable{true, 0}},
      {R"({"v":1,"id":1,"cmd":"publishEnable","enabled":true,"port":65535})", cmd::PublishEnable{true, 65535}},
      {R"({"v":1,"id":1,"cmd":"logs","project":"P","lines":4294967295})",
       cmd::Logs{"P", std::numeric_limits<std::uint32_t>::max()}},
      {R"({"v":1,"id":1,"cmd":"backupSchedule","project":"P"})", cmd::BackupSchedule{"P", std::nullopt}},
      {R"({"v":1,"id":1,"cmd":"backupSchedule","project":"P","schedule":null})", cmd::BackupSchedule{"P", std::nullopt}},
      {R"({"v":1,"id":1,"cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"01:00",)"
       R"("folder":"/b","keep":3,"parts":[],"weekday":null,"password":null}})",
       cmd::BackupSchedule{"P", BackupScheduleInput{BackupFrequency::daily, std::nullopt, "01:00", "/b", 3, {},
                                                    std::nullopt, false, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.expected) << c.line;
}

// A request names the frequency as a word or as an object with that one key, null or {} as its value.
TEST(RequestParse, FrequencyAsWordOrSingleKeyObject) {
  // The frequency goes in as raw JSON, so a row brings its own quotes or braces. The schedule has
  // no weekday, yet the weekly rows are read, so a missing weekday doesn't make a line unreadable.
  auto schedule_with = [](std::string_view frequency) {
    return R"({"v":1,"id":1,"cmd":"backupSchedule","project":"P","schedule":{"frequency":)" + std::string(frequency) +
           R"(,"time":"01:00","folder":"/b","keep":3,"parts":[]}})";
  };
  struct Case {
    std::string_view frequency;
    std::optional<BackupFrequency> expected;  // none: the line is unreadable
  } cases[] = {
      {R"("weekly")", BackupFrequency::weekly},
      {R"({"weekly":null})", BackupFrequency::weekly},
      {R"({"weekly":{}})", BackupFrequency::weekly},
      {R"({"daily":{}})", BackupFrequency::daily},
      {R"({})", std::nullopt},
      {R"({"weekly":null,"daily":null})", std::nullopt},
      {R"({"weekly":1})", std::nullopt},
      {R"({"weekly":{"day":1}})", std::nullopt},
      {R"({"weekly":[]})", std::nullopt},
      {R"({"monthly":null})", std::nullopt},
      {R"(["weekly"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_request(schedule_with(c.frequency));
    // Both sides must agree on whether there is a value. After that, an empty r means the row
    // expected a refusal, and a filled one means that c.expected may be dereferenced too.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.frequency;
    if (!r) continue;
    const auto& command = std::get<cmd::BackupSchedule>(r->command);
    EXPECT_EQ(command.schedule->frequency, *c.expected) << c.frequency;
  }
  // The table shows just that this line is refused. Here the reason is checked as well: two known
  // names must fail because of the number of keys.
  auto two_keys = parse_request(schedule_with(R"({"weekly":null,"daily":null})"));
  ASSERT_FALSE(two_keys);
  EXPECT_NE(two_keys.error().text().find("expected map with a single key"), std::string::npos) << two_keys.error().text();
}

TEST(RequestParse, KeyOrderEscapesWhiteSpaceAndExtraKeysDoNotMatter) {
  Command plant = cmd::Start{"Plant"};
  for (const std::string& line : std::vector<std::string>{
           R"({"v":1,"id":7,"cmd":"start","project":"Plant"})",
           R"({"project":"Plant","cmd":"start","id":7,"v":1})",
           R"({"cmd":"start","v":1,"project":"Plant","id":7})",
           " \t{\"v\":1,\"id\":7,\"cmd\":\"start\",\"project\":\"Plant\"}\r\n ",
           R"({"\u0076":1,"i\u0064":7,"cmd":"st\u0061rt","project":"Pl\u0061nt"})",
           R"({"v":1,"id":7,"cmd":"start","project":"Plant","client":"ctl","x":{"deep":[1,2,null]}})",
           // values the grammar allows though no double or UTF-8 text holds them
           R"({"v":1,"id":7,"cmd":"start","project":"Plant","x":1e400})",
           R"({"v":1,"id":7,"cmd":"start","project":"Plant","x":-1e400,"y":[2E+999,-0.5e9999]})",
           R"({"v":1,"id":7,"cmd":"start","project":"Plant","x":"\ud800"})",
           R"({"v":1,"id":7,"cmd":"start","project":"Plant","x":["\uDC00x","\ud800\u0041","\udbff\udfff"]})",
           R"({"v":1,"id":7,"cmd":"start","project":"Plant","x":{"\ud800":1e400}})",
           std::string(R"({"v":1,"id":7,"cmd":"start","project":"Plant","x":1)") + std::string(400, '0') + "}",
       }) {
    EXPECT_EQ(parsed(line), plant) << line;
  }
  // A key that belongs to other commands counts as unknown here, so project 5 isn't checked for
  // its type, though the same value makes a start line unreadable. The expected value is wrapped
  // in Command because a variant doesn't compare with a bare alternative.
  EXPECT_EQ(parsed(R"({"v":1,"id":7,"cmd":"hello","client":"ide","project":5})"), Command(cmd::Hello{}));
  // A field that is read gets U+FFFD for a lone surrogate.
  EXPECT_EQ(parsed(R"({"v":1,"id":7,"cmd":"start","project":"P\ud800"})"), Command(cmd::Start{"P\xEF\xBF\xBD"}));
}

// The compact lines of the envelope alone are read without the JSON parser; a blank before the line makes the
// full parser read it, and both must come to the same outcome.
TEST(RequestParse, CompactEnvelopeLinesReadAsTheFullParserReadsThem) {
  // This is 2^64 - 1, the largest id that 64 unsigned bits hold. The list also has the number one
  // above it, which must not wrap around to 0.
  const std::string long_id = "18446744073709551615";
  // The rows state no expected result, just that both ways agree, so some are requests and others
  // are refused by both. Many stray from the compact form in one detail: a leading zero, a sign, a
  // fraction, a quoted number, a repeated key, an escape, a stray or missing character at the end.
  // A form newly taken by the quick way needs a row here.
  for (const std::string& line : std::vector<std::string>{
           R"({"v":1,"id":1,"cmd":"hello"})",
           R"({"cmd":"list","id":0,"v":1})",
           R"({"id":42,"cmd":"watch","v":1})",
           R"({"v":1,"id":7,"cmd":"publishStatus"})",
           R"({"v":1,"id":7,"cmd":"publishPairingCode"})",
           R"({"v":1,"id":7,"cmd":"publishCancelPairing"})",
           R"({"v":0,"id":3,"cmd":"hello"})",
           R"({"v":2,"id":3,"cmd":"list"})",
           R"({"v":4294967295,"id":3,"cmd":"list"})",
           R"({"v":4294967296,"id":3,"cmd":"list"})",
           R"({"v":1,"id":)" + long_id + R"(,"cmd":"hello"})",
           R"({"v":1,"id":18446744073709551616,"cmd":"hello"})",
           R"({"v":1,"id":99999999999999999999,"cmd":"hello"})",
           R"({"v":01,"id":3,"cmd":"hello"})",
           R"({"v":1,"id":-3,"cmd":"hello"})",
           R"({"v":1,"id":3.0,"cmd":"hello"})",
           R"({"v":1,"id":3e0,"cmd":"hello"})",
           R"({"v":1,"id":"3","cmd":"hello"})",
           R"({"v":1,"v":1,"cmd":"hello"})",
           R"({"v":1,"id":3,"cmd":"hello","id":4})",
           R"({"v":1,"id":3})",
           R"({"v":1,"id":3,"cmd":"Hello"})",
           R"({"v":1,"id":3,"cmd":"hello"})",
           R"({"v":1,"id":3,"cmd":"add"})",
           R"({"v":1,"id":3,"cmd":"stop"})",
           R"({"v":1,"id":3,"cmd":"hello",})",
           R"({"v":1,"id":3,"cmd":"hello"}})",
           R"({"v":1,"id":3,"cmd":"hello"}x)",
           R"({"v":1,"id":3,"cmd":"hello")",
           R"({"v":1,"id":3,"":"hello"})",
           R"({"v":1,"id":3,"cmd":hello})",
           R"({"v":1,"i\u0064":3,"cmd":"hello"})",
           R"({"v":1,"id":3,"cmd":"hel\u006co"})",
       }) {
    SCOPED_TRACE(line);
    auto quick = parse_request(line);
    auto full = parse_request(" " + line);
    ASSERT_EQ(bool(quick), bool(full));
    if (quick) {
      EXPECT_EQ(quick->v, full->v);
      EXPECT_EQ(quick->id, full->id);
      EXPECT_EQ(quick->command, full->command);
    }
    // Covers the refused lines too, where the comparison above stops at the failure itself. Equal
    // texts mean the same choice between closing, bad_request and unsupported_version, and the
    // same id in the reply.
    EXPECT_EQ(outcome_text(line), outcome_text(" " + line));
  }
  auto longest = parse_request(R"({"v":1,"id":)" + long_id + R"(,"cmd":"hello"})");
  ASSERT_TRUE(longest);
  // The exact value matters: a double would round it up to 2^64, so the digits have to be read as
  // an integer.
  EXPECT_EQ(longest->id, std::numeric_limits<std::uint64_t>::max());
}

// Lines that are not requests: answered with bad_request when they carry a usable id, else the end.
TEST(RequestParse, UnreadableLinesWithAnIdGetBadRequest) {
  // The reply is the same whatever was wrong with the line, apart from the id it repeats. The
  // newline is a separate literal because a raw string would keep \n as two characters.
  const std::string bad7 = R"({"v":1,"id":7,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})" "\n";
  // Each row is taken by value because its marker is cut off below. The command names "4" and 4
  // match the index of start and come with a project, so they would pass if a tag's number were
  // taken for its name. Integer fields want plain digits: 1.0, 2e2 and -0 are refused though their
  // values are whole, and 4294967296, 65536 and 256 are one above what 32, 16 and 8 bits hold.
  // Unlike the request object, the nested schedule and info refuse an unknown key.
  for (std::string fields : {
           // the command name
           R"("cmd":"Start","project":"P")", R"("cmd":"4","project":"P")", R"("cmd":4,"project":"P")",
           R"("project":"P")", R"("cmd":null)", R"("cmd":"nope")",
           // missing required fields
           R"("cmd":"start")", R"("cmd":"add")", R"("cmd":"autoStart","project":"P")", R"("cmd":"reload","project":"P")",
           R"("cmd":"publishEnable")", R"("cmd":"publishRevokeKey")", R"("cmd":"restored","project":"P")",
           R"("cmd":"restoreEnd","project":"P")", R"("cmd":"logs","lines":1)",
           // wrong types and null where null is not taken
           R"("cmd":"start","project":5)", R"("cmd":"start","project":null)", R"("cmd":"add","folder":"/p","autoStart":null)",
           R"("cmd":"add","folder":"/p","autoStart":"true")", R"("cmd":"autoStart","project":"P","value":1)",
           R"("cmd":"logs","project":"P","lines":null)", R"("cmd":"logs","project":"P","lines":-1)",
           R"("cmd":"logs","project":"P","lines":1.5)", R"("cmd":"logs","project":"P","lines":1.0)",
           R"("cmd":"logs","project":"P","lines":2e2)", R"("cmd":"logs","project":"P","lines":"5")",
           R"("cmd":"logs","project":"P","lines":4294967296)", R"("cmd":"ideSession","project":"P","tail":-0)",
           R"("cmd":"logs","project":"P","lines":1e400)", R"("cmd":"ideSession","project":"P","tail":-1e400)",
           R"("cmd":"publishEnable","enabled":true,"port":65536)", R"("cmd":"publishEnable","enabled":null)",
           R"("cmd":"restoreEnd","project":"P","token":null)", R"("cmd":"restoreEnd","project":"P","token":12)",
           // duplicated keys that matter
           R"("cmd":"start","cmd":"stop","project":"P")", R"("cmd":"start","project":"P","project":"Q")",
           // the nested records: shape, unknown keys, missing keys
           R"("cmd":"backupSchedule","project":"P","schedule":[])",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","folder":"/b","keep":1,"parts":[],"extra":1})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"Daily","time":"1","folder":"/b","keep":1,"parts":[]})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"time":"1","folder":"/b","keep":1,"parts":[]})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","folder":"/b","keep":1,"parts":[]})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","keep":1,"parts":[]})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","folder":"/b","parts":[]})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","folder":"/b","keep":1})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","folder":"/b","keep":1,"parts":[1]})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","folder":"/b","keep":1,"parts":[],"weekday":256})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","folder":"/b","keep":1,"parts":[],"password":7})",
           R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"1","folder":"/b","keep":1,"parts":[],"checkOnly":null})",
           R"("cmd":"restored","project":"P","info":{"file":"f","createdAt":"c","parts":[],"ts":"t"})",
           R"("cmd":"restored","project":"P","info":{"file":"f","createdAt":"c","parts":[],"ts":"t","token":"x","more":1})",
           R"("cmd":"restored","project":"P","info":null)",
           // the envelope: no v, v of the wrong type or width, a second v
           "-" R"("cmd":"list")", R"("v":"1","cmd":"list")", R"("v":-1,"cmd":"list")", R"("v":4294967296,"cmd":"list")",
           R"("v":1,"v":1,"cmd":"list")",
           // an unknown key given twice: our parser refuses every duplicated key
           R"("cmd":"list","x":1,"x":2)",
       }) {
    // Fields that start with "v" bring their own; a leading "-" means a line without "v".
    bool own_v = fields.starts_with("\"v\"") || fields.starts_with("-");
    // Has to come after own_v is worked out, which looks at the marker. The row -"cmd":"list"
    // becomes {"id":7,"cmd":"list"}, a line with an id but no v.
    if (fields.starts_with("-")) fields.erase(0, 1);
    // A plain row gets both v and id in front. One with its own v gets the id alone, as in
    // {"id":7,"v":"1","cmd":"list"}, since a second v would make the line fail for another reason
    // than the one meant.
    std::string line = std::string("{") + (own_v ? "" : "\"v\":1,") + "\"id\":7," + fields + "}";
    EXPECT_EQ(outcome_text(line), bad7) << line;
  }
}

// An answer needs an id, so the line must be complete, valid JSON whose outermost value is an
// object with an id of plain digits up to 2^64 - 1. An id inside another value doesn't count:
// {"x":{"id":1}} closes. Of two ids the later decides even when it is the unusable one, so
// {"id":5,"id":-1} closes as well.
TEST(RequestParse, WhatTheIdOfAnUnreadableLineDecides) {
  struct Case {
    // A std::string and not a C string, because some rows contain a NUL byte: the length goes
    // along into the string_view, so the bytes after the NUL reach the reader.
    std::string line;
    std::string outcome;
  } cases[] = {
      {R"({"id":9,"cmd":"list"})",
       R"({"v":1,"id":9,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})" "\n"},
      {R"({"id":18446744073709551615})",
       R"({"v":1,"id":18446744073709551615,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})" "\n"},
      // a second id: the later one counts, whatever the earlier was
      {R"({"id":"x","id":5})",
       R"({"v":1,"id":5,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})" "\n"},
      {R"({"v":1,"id":1,"cmd":"list","id":6})",
       R"({"v":1,"id":6,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})" "\n"},
      {R"({"x":{"id":1},"id":2})",
       R"({"v":1,"id":2,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})" "\n"},
      {R"({"id":5,"id":-1})", "<close>"},
      {R"({"id":5,"id":{"a":1}})", "<close>"},
      {R"({"v":1,"id":-1,"cmd":"list"})", "<close>"},
      {R"({"v":1,"id":-0,"cmd":"list"})", "<close>"},
      {R"({"v":1,"id":1.5,"cmd":"list"})", "<close>"},
      {R"({"v":1,"id":1e1,"cmd":"list"})", "<close>"},
      {R"({"v":1,"id":"7","cmd":"list"})", "<close>"},
      {R"({"v":1,"id":18446744073709551616,"cmd":"list"})", "<close>"},
      {R"({"v":1,"cmd":"list"})", "<close>"},
      {R"({"x":{"id":1}})", "<close>"},
      {R"([{"v":1,"id":1,"cmd":"list"}])", "<close>"},
      {"7", "<close>"},
      {"", "<close>"},
      {"   ", "<close>"},
      {"not json", "<close>"},
      {R"({"v":1,"id":7,"cmd":"list"} x)", "<close>"},
      {R"({"v":1,"id":7,"cmd":"list"}{})", "<close>"},
      {R"({"v":1,"id":7,"cmd":"list",})", "<close>"},
      {"{\"v\":1,\"id\":7,\"cmd\":\"start\",\"project\":\"\xff\"}", "<close>"},
      {"{\"v\":1,\"id\":7,\"cmd\":\"start\",\"project\":\"a\tb\"}", "<close>"},
      {"\xEF\xBB\xBF{\"v\":1,\"id\":7,\"cmd\":\"list\"}", "<close>"},
      {"/**/{\"v\":1,\"id\":7,\"cmd\":\"list\"}", "<close>"},
      // a NUL byte anywhere, even where the bytes before it are a whole request
      {std::string(R"({"v":1,"id":7,"cmd":"hello"})") + '\0' + "}}}{not json", "<close>"},
      {std::string(R"({"v":1,"id":7,"cmd":"hello"})") + '\0', "<close>"},
      {std::string(R"({"v":1,"id":7,"cmd":"list",)") + '\0' + "}", "<close>"},
      {std::string(R"({"v":1,"id":7,"cmd":"start","project":"a)") + '\0' + "b\"}", "<close>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(c.line), c.outcome) << c.line;
}

// Depth counts in skipped values too: x is an unknown key, yet the number of its brackets decides
// the outcome.
TEST(RequestParse, NestingIsLimitedAsInTheStrictParser) {
  auto line = [](int depth) {
    return R"({"v":1,"id":3,"cmd":"list","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(outcome_text(line(127)), "<request>");  // 128 levels with the request object
  // Too deep for a request, and too deep to be looked at for its id as well.
  EXPECT_EQ(outcome_text(line(128)), "<close>");
  // The brackets are not closed, so the line is bad JSON in any case. What this checks is that
  // reading returns at all, since a reader that calls itself for each bracket without a limit
  // could run out of stack at 600000 levels.
  std::string deep(600000, '[');
  EXPECT_EQ(outcome_text(deep), "<close>");
  // A usable id comes first here and the line still closes, so an id found early doesn't count
  // until the rest of the line has been read.
  EXPECT_EQ(outcome_text(R"({"id":4,"x":)" + deep), "<close>");
}

// A v that fits 32 bits leaves the line readable and is then compared with 1, so 2 and 0 get
// unsupported_version, while 4294967296 in the list further up gets bad_request. The reply carries
// version 1, not the client's, together with the client's id.
TEST(RequestParse, TheVersionIsCheckedOnlyOnAReadableRequest) {
  // The raw string needs the delimiter j because the message ends in (expected 1)", and the )" in
  // it would end a plain raw string.
  EXPECT_EQ(outcome_text(R"({"v":2,"id":3,"cmd":"list"})"),
            R"j({"v":1,"id":3,"ok":false,"error":{"code":"unsupported_version","message":"Unsupported protocol version 2 (expected 1)"}})j"
            "\n");
  EXPECT_EQ(outcome_text(R"({"v":0,"id":4,"cmd":"hello"})"),
            R"j({"v":1,"id":4,"ok":false,"error":{"code":"unsupported_version","message":"Unsupported protocol version 0 (expected 1)"}})j"
            "\n");
  // Both the version and the command are wrong here, and the command decides: the line fails as a
  // request before its version is compared.
  EXPECT_EQ(outcome_text(R"({"v":2,"id":3,"cmd":"nope"})"),
            R"({"v":1,"id":3,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})" "\n");
  // Reading checks the form alone: this test sets up no project, and the name nope comes through
  // unchanged.
  LineOutcome ok = read_request_line(R"({"v":1,"id":12,"cmd":"stop","project":"nope"})");
  ASSERT_TRUE(std::holds_alternative<Request>(ok));
  EXPECT_EQ(std::get<Request>(ok).id, 12u);
  EXPECT_EQ(std::get<Request>(ok).command, Command(cmd::Stop{"nope"}));
}

TEST(RequestParse, CommandNamesAreExactAndCaseCounts) {
  EXPECT_EQ(command_tag_from_str("publishPairingCode"), CommandTag::publish_pairing_code);
  EXPECT_EQ(command_tag_from_str("autoStart"), CommandTag::auto_start);
  // A difference in case, a trailing blank and an empty name are refused, and so are "0" and "26",
  // the numbers of the first and the last tag written as text.
  for (auto name : {"AutoStart", "autostart", "hello ", "", "0", "26"}) EXPECT_FALSE(command_tag_from_str(name)) << name;
  // Going through the numbers relies on the tags running from 0 to command_count - 1 without gaps.
  // A name that differs between the two directions, or that two tags share, fails the round trip.
  for (std::size_t i = 0; i < command_count; ++i) {
    auto tag = static_cast<CommandTag>(i);
    EXPECT_EQ(command_tag_from_str(command_name(tag)), tag);
  }
}

}  // namespace
}  // namespace kd::control
