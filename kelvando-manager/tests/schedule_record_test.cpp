// Stored backup schedules as projects.json holds them: what reads, what is refused, and the form written back.
#include "base/schedule_record.hpp"

#include "kd/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kd::manager {
namespace {

// Syntax errors and refused fields leave through the same JsonError, so a test sees one kind of
// error text whichever stage failed.
Result<StoredSchedule, json::JsonError> read_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  return read_stored_schedule(*v);
}

// The result is dereferenced without a check, so pass a schedule that can be serialised, such as
// one read_text accepted.
std::string written(const StoredSchedule& s) { return *json::to_compact_text(stored_schedule_json(s)); }

// Compact and with its keys in the order the writer uses, so that the output can be compared with
// it byte for byte; an added space or a moved key here would fail the test.
constexpr std::string_view all_nine =
    R"({"frequency":"weekly","weekday":0,"time":"02:00","folder":"/srv/backups","keep":7,"parts":["folder","data"],)"
    R"("password":"QUJD","createdMs":-5,"lastRun":{"atMs":1748822430000,"ok":true,"file":"P_20250602-020030.kdbak","message":null}})";

TEST(ScheduleRecord, NineKeysReadAndWrittenBackInOrder) {
  auto s = read_text(all_nine);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->frequency, BackupFrequency::weekly);
  EXPECT_EQ(s->created_ms, -5) << "createdMs is signed";
  EXPECT_EQ(written(*s), all_nine);
}

TEST(ScheduleRecord, MissingOptionalKeysAreWrittenAsNull) {
  // Weekday, password and lastRun are left out here and come back as null. The object form of the
  // frequency is accepted on reading but written as the plain string.
  auto s = read_text(R"({"frequency":{"weekly":null},"time":"07:30","folder":"/b","keep":1,"parts":["users"],"createdMs":1})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->frequency, BackupFrequency::weekly);
  EXPECT_EQ(written(*s), R"({"frequency":"weekly","weekday":null,"time":"07:30","folder":"/b","keep":1,"parts":["users"],)"
                         R"("password":null,"createdMs":1,"lastRun":null})");
}

TEST(ScheduleRecord, LastRunIgnoresUnknownKeysButNeedsAtMsAndOk) {
  // The argument is pasted in unquoted as the value of lastRun, so it must be one complete JSON
  // value; the closing brace of the schedule is added after it.
  auto with_last = [](std::string_view last) {
    return R"({"frequency":"daily","time":"01:00","folder":"/b","keep":2,"parts":["data"],"createdMs":3,"lastRun":)" +
           std::string(last) + "}";
  };
  auto extra = read_text(with_last(R"({"atMs":-9,"ok":false,"message":"disk full","size":12})"));
  ASSERT_TRUE(extra) << extra.error().text();
  // The unknown size is dropped, and the absent file reads as nullopt.
  EXPECT_EQ(extra->last_run, (BackupRunInfo{-9, false, std::nullopt, "disk full"}));
  EXPECT_EQ(clone_backup_run_info(*extra), extra->last_run);
  EXPECT_EQ(clone_backup_run_info(std::nullopt), std::nullopt);

  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer, so it is refused
  // for its value, while the 5 given as file is refused for its type.
  struct Case {
    std::string last;
    std::string error_start;
  } refused[] = {
      {R"({"atMs":1})", "missing field `ok`"},
      {R"({"ok":true})", "missing field `atMs`"},
      {R"({"atMs":9223372036854775808,"ok":true})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"atMs":1,"ok":true,"file":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : refused) {
    auto r = read_text(with_last(c.last));
    ASSERT_FALSE(r) << c.last;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
}

TEST(ScheduleRecord, RefusedSchedules) {
  // Five keys besides frequency, without braces, so that a row can put its frequency in front and
  // an extra key behind. Rows that drop or change createdMs have to spell the keys out.
  const std::string base = R"("time":"01:00","folder":"/b","keep":2,"parts":[],"createdMs":3)";
  // Weekday 256 is one above what a u8 holds and fails on conversion, whereas the 7 tried at the
  // end fits.
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {R"({"frequency":"daily",)" + base + R"(,"colour":1})", "unknown field `colour`"},
      {R"({"frequency":"daily","time":"01:00","folder":"/b","keep":2,"parts":[]})", "missing field `createdMs`"},
      {R"({"frequency":"monthly",)" + base + "}", "unknown variant \"monthly\", expected `daily` or `weekly`"},
      // the stored form takes null as the only value of the frequency object; {} is the request's form alone
      {R"({"frequency":{"weekly":{}},)" + base + "}", "invalid type: map, expected unit variant"},
      {R"({"frequency":{},)" + base + "}", "invalid type: map, expected map with a single key"},
      {R"({"frequency":{"daily":null,"weekly":null},)" + base + "}", "invalid type: map, expected map with a single key"},
      {R"({"frequency":"daily",)" + base + R"(,"weekday":256})", "invalid value: integer `256`, expected u8"},
      {R"({"frequency":"daily","time":"01:00","folder":"/b","keep":2,"parts":[],"createdMs":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << c.text << "\n" << r.error().text();
  }
  // A weekday is not range-checked when read: 7 simply never matches a day.
  EXPECT_TRUE(read_text(R"({"frequency":"weekly","weekday":7,)" + base + "}"));
}

}  // namespace
}  // namespace kd::manager
