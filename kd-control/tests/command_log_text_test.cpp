// The "Control command" log text of each command, secrets redacted.
#include "kd/control/request.hpp"

#include <gtest/gtest.h>

namespace kd::control {
namespace {

// Puts bare members, without braces, into a fixed envelope and sends them through the real parser.
// A refused line is a non-fatal failure and gives an empty text, so the other rows of a table
// still run.
std::string log_text_of(std::string_view fields) {
  std::string line = R"({"v":1,"id":1,)" + std::string(fields) + "}";
  auto r = parse_request(line);
  EXPECT_TRUE(r) << line;
  return r ? debug_text(r->command) : "";
}

// Because each row passes through parse_request, the table also pins the parser's fallbacks: 200
// lines, tail 0, auto_start false, port None. For a password the log shows whether one was given,
// as Some("<redacted>") or None, but not its text.
TEST(CommandLogText, EachShapeAsTheLogShowsIt) {
  struct Case {
    std::string fields;
    std::string text;
  } cases[] = {
      {R"("cmd":"hello")", "Hello"},
      {R"("cmd":"publishCancelPairing")", "PublishCancelPairing"},
      {R"("cmd":"logs","project":"P")", R"(Logs { project: "P", lines: 200 })"},
      {R"("cmd":"add","folder":"/srv/A B")", R"(Add { folder: "/srv/A B", auto_start: false })"},
      {R"("cmd":"start","project":"KDP_1")", R"(Start { project: "KDP_1" })"},
      {R"("cmd":"autoStart","project":"P","value":true)", R"(AutoStart { project: "P", value: true })"},
      {R"("cmd":"ideSession","project":"P")", R"(IdeSession { project: "P", tail: 0 })"},
      {R"("cmd":"reload","project":"P","nonce":"n-42")", R"(Reload { project: "P", nonce: "n-42" })"},
      {R"("cmd":"publishEnable","enabled":true)", "PublishEnable { enabled: true, port: None }"},
      {R"("cmd":"publishEnable","enabled":false,"port":8443)", "PublishEnable { enabled: false, port: Some(8443) }"},
      {R"("cmd":"publishRevokeKey","keyId":"k1")", R"(PublishRevokeKey { key_id: "k1" })"},
      {R"("cmd":"publishAllow","project":"P","value":false)", R"(PublishAllow { project: "P", value: false })"},
      {R"("cmd":"backupSchedule","project":"P")", R"(BackupSchedule { project: "P", schedule: None })"},
      {R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"weekly","weekday":6,"time":"02:00",)"
       R"("folder":"/b","keep":4,"parts":["data","trends"],"password":"hunter2-secret"})",
       R"(BackupSchedule { project: "P", schedule: Some(BackupScheduleInput { frequency: Weekly, weekday: Some(6), )"
       R"(time: "02:00", folder: "/b", keep: 4, parts: ["data", "trends"], password: Some("<redacted>"), )"
       R"(keep_password: false, check_only: false }) })"},
      {R"("cmd":"backupSchedule","project":"P","schedule":{"frequency":"daily","time":"02:00",)"
       R"("folder":"/b","keep":4,"parts":[],"keepPassword":true,"checkOnly":true})",
       R"(BackupSchedule { project: "P", schedule: Some(BackupScheduleInput { frequency: Daily, weekday: None, )"
       R"(time: "02:00", folder: "/b", keep: 4, parts: [], password: None, keep_password: true, check_only: true }) })"},
      {R"("cmd":"restoreEnd","project":"P","token":"0123abcd")", R"(RestoreEnd { project: "P", token: LeaseToken(<redacted>) })"},
      {R"("cmd":"restored","project":"P","info":{"file":"f.kdbak","createdAt":"c","parts":["data"],"ts":"t","token":"0123abcd"})",
       R"(Restored { project: "P", info: RestoredInfo { file: "f.kdbak", created_at: "c", parts: ["data"], ts: "t", )"
       R"(token: LeaseToken(<redacted>) } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text_of(c.fields), c.text) << c.fields;
}

TEST(CommandLogText, TextsAreQuotedAndEscapedOnOneLine) {
  // Both members include their quotes: the first is a JSON string as sent, the second the quoted
  // text as logged.
  struct Case {
    std::string project_json;
    std::string shown;
  } cases[] = {
      {R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"("C:\\dir")", R"("C:\\dir")"},
      {R"("a\tb\r\nc")", R"("a\tb\r\nc")"},
      {R"("nul\u0000end")", R"("nul\0end")"},
      {R"("esc\u001b\u007f")", R"("esc\u{1b}\u{7f}")"},
      {R"("lit \\u{0} stays")", R"("lit \\u{0} stays")"},
      {R"("Grüße ☃")", R"("Grüße ☃")"},
      {R"("sep\u2028")", R"("sep\u{2028}")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_text_of(R"("cmd":"stop","project":)" + c.project_json), "Stop { project: " + c.shown + " }") << c.project_json;
}

// command_log_text gives nothing for commands that only read, although debug_text has a form for
// them, as the Hello and Logs rows above show.
TEST(CommandLogText, OnlyCommandsThatChangeSomethingAreLogged) {
  for (auto fields : {R"("cmd":"hello")", R"("cmd":"list")", R"("cmd":"logs","project":"P")", R"("cmd":"watch")",
                      R"("cmd":"ideSession","project":"P")", R"("cmd":"publishStatus")"}) {
    auto r = parse_request(R"({"v":1,"id":1,)" + std::string(fields) + "}");
    // Fatal, unlike the check in log_text_of, because the next line reads r->command.
    ASSERT_TRUE(r);
    EXPECT_FALSE(command_log_text(r->command)) << fields;
  }
  auto stop = parse_request(R"({"v":1,"id":1,"cmd":"stop","project":"nope"})");
  ASSERT_TRUE(stop);
  // An empty result would not equal the text, so this checks both that `stop` is logged and how.
  // The project need not exist, since nothing is looked up here.
  EXPECT_EQ(command_log_text(stop->command), R"(Stop { project: "nope" })");
}

}  // namespace
}  // namespace kd::control
