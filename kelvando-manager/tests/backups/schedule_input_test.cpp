// The checks of a requested schedule: their texts, their order, and the parts stored in part order.
#include "backups/backup_parts.hpp"
#include "backups/schedule_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kd::manager {
namespace {

using control::BackupScheduleInput;

// Starts from one valid weekly schedule, spoils it in one or two places and compares the refusal
// word for word, then checks what an accepted input turns into. The refusals have a fixed order,
// weekday, time, keep, parts, and only the first one is reported. An accepted input goes on to
// make_stored_schedule, which adds the password, the creation time and the last run. The parser of
// the parts is also tested alone, since the schedule check shows its messages behind a prefix.
constexpr std::string_view weekday_text = "A weekly backup needs a day (0 = Monday … 6 = Sunday)";
constexpr std::string_view time_text = "The backup time must be HH:MM (24-hour)";
constexpr std::string_view keep_text = "Keep must be 1 to 365 backups";

// Must stay valid in each field: a case that changes only the keep would otherwise be refused for
// something else, and its expected text would not match.
BackupScheduleInput weekly_input() {
  BackupScheduleInput in;
  in.frequency = BackupFrequency::weekly;
  in.weekday = 0;
  in.time = "02:00";
  in.folder = "/srv/backups";
  in.keep = 7;
  in.parts = {"folder"};
  return in;
}

// Cases that spoil two fields pin the order. Weekday 7 with 24:00 gives the weekday text, an empty
// time with keep 0 gives the time text, and keep 0 with no parts gives the keep text.
TEST(ScheduleInput, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(BackupScheduleInput&);
    // For the time, two digits, a colon and two digits are required, with hours to 23 and minutes
    // to 59. A sign, a space in front or added seconds are refused instead of being trimmed or
    // ignored.
    std::string_view message;
  } cases[] = {
      {"weekday missing", [](BackupScheduleInput& s) { s.weekday.reset(); }, weekday_text},
      {"weekday 7", [](BackupScheduleInput& s) { s.weekday = 7; }, weekday_text},
      {"weekday 200", [](BackupScheduleInput& s) { s.weekday = 200; }, weekday_text},
      {"weekday before a bad time", [](BackupScheduleInput& s) { s.weekday = 7, s.time = "24:00"; }, weekday_text},
      {"24:00", [](BackupScheduleInput& s) { s.time = "24:00"; }, time_text},
      {"12:60", [](BackupScheduleInput& s) { s.time = "12:60"; }, time_text},
      {"7:30", [](BackupScheduleInput& s) { s.time = "7:30"; }, time_text},
      {"+7:30", [](BackupScheduleInput& s) { s.time = "+7:30"; }, time_text},
      {"07:5", [](BackupScheduleInput& s) { s.time = "07:5"; }, time_text},
      {"0730", [](BackupScheduleInput& s) { s.time = "0730"; }, time_text},
      {"07:30:00", [](BackupScheduleInput& s) { s.time = "07:30:00"; }, time_text},
      {" 07:30", [](BackupScheduleInput& s) { s.time = " 07:30"; }, time_text},
      {"07.30", [](BackupScheduleInput& s) { s.time = "07.30"; }, time_text},
      {"time before a bad keep", [](BackupScheduleInput& s) { s.time = "", s.keep = 0; }, time_text},
      {"keep 0", [](BackupScheduleInput& s) { s.keep = 0; }, keep_text},
      {"keep 366", [](BackupScheduleInput& s) { s.keep = 366; }, keep_text},
      {"keep before bad parts", [](BackupScheduleInput& s) { s.keep = 0, s.parts = {}; }, keep_text},
      {"parts []", [](BackupScheduleInput& s) { s.parts = {}; }, "Backup parts: at least one part is required"},
      {"parts [\"\"]", [](BackupScheduleInput& s) { s.parts = {"", ""}; }, "Backup parts: at least one part is required"},
      {"parts [\"Folder\"]", [](BackupScheduleInput& s) { s.parts = {"Folder"}; },
       "Backup parts: unknown part \"Folder\" (use folder, users, userlog, alarms, rules, trends, annotations, data)"},
      {"parts [\" data\"]", [](BackupScheduleInput& s) { s.parts = {"data", " data"}; },
       "Backup parts: unknown part \" data\" (use folder, users, userlog, alarms, rules, trends, annotations, data)"},
  };
  for (const auto& c : cases) {
    // A new input for each case, so that one change does not carry over into the next.
    BackupScheduleInput in = weekly_input();
    c.change(in);
    auto r = check_schedule_input(in);
    // Stops the test here, as reading the error of an accepted input would not be valid.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), control::ErrorCode::invalid) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

// The bounds themselves are accepted: weekdays 0 and 6, 00:00 and 23:59, keep 1 and 365. With the
// refusals at 7, 24:00, 12:60, 0 and 366 this fixes both ends of each range.
TEST(ScheduleInput, AcceptedBoundsAndWhatIsKept) {
  struct Case {
    BackupFrequency frequency;
    std::optional<std::uint8_t> weekday;
    std::string time;
    std::uint32_t keep;
    // One entry may hold several parts divided by commas: the single text "trends,alarms" is
    // stored as alarms and trends.
    std::vector<std::string> parts;
    std::optional<std::uint8_t> stored_weekday;
    // Duplicates go and the order becomes that of the parts list, whatever the input had: data,
    // folder, data is stored as folder, data. The last case gives the eight parts exactly reversed
    // and expects the full list in order.
    std::vector<std::string> stored_parts;
  } cases[] = {
      {BackupFrequency::weekly, 6, "00:00", 1, {"data", "folder", "data"}, 6, {"folder", "data"}},
      {BackupFrequency::weekly, 0, "23:59", 365, {"annotations", "users", "folder"}, 0, {"folder", "users", "annotations"}},
      // a daily schedule drops a given weekday, even one that a weekly schedule would refuse
      {BackupFrequency::daily, 3, "12:00", 2, {"trends,alarms"}, std::nullopt, {"alarms", "trends"}},
      {BackupFrequency::daily, 9, "12:00", 2,
       {"data", "annotations", "trends", "rules", "alarms", "userlog", "users", "folder"},
       std::nullopt,
       {"folder", "users", "userlog", "alarms", "rules", "trends", "annotations", "data"}},
  };
  for (const auto& c : cases) {
    // The folder is not set here and the input is still accepted, so this check does not insist on
    // a folder.
    BackupScheduleInput in;
    in.frequency = c.frequency;
    in.weekday = c.weekday;
    in.time = c.time;
    in.keep = c.keep;
    in.parts = c.parts;
    auto r = check_schedule_input(in);
    ASSERT_TRUE(r) << c.time << ": " << r.error().message();
    // For a daily schedule the weekday must come back empty. Day 9 passes there, because the range
    // is checked only for weekly ones.
    EXPECT_EQ(r->weekday, c.stored_weekday) << c.time;
    EXPECT_EQ(r->parts, c.stored_parts) << c.time;
    EXPECT_EQ(r->time, c.time);
    EXPECT_EQ(r->keep, c.keep);
  }
}

// Saving a schedule again must not lose the result of the last backup, so the earlier run goes in
// as an argument and has to come out unchanged.
TEST(ScheduleInput, StoredScheduleCarriesTheLastRunOver) {
  auto checked = check_schedule_input(weekly_input());
  ASSERT_TRUE(checked);
  BackupRunInfo last{1748822430000, true, "P_20250602-020030.kdbak", std::nullopt};
  StoredSchedule s = make_stored_schedule(*checked, "/srv/backups", "QUJD", 1750000000000, last);
  // Compares the whole record at once. The values are positional, so a change in the order of the
  // fields of StoredSchedule has to be followed here.
  EXPECT_EQ(s, (StoredSchedule{BackupFrequency::weekly, 0, "02:00", "/srv/backups", 7, {"folder"}, "QUJD",
                               1750000000000, last}));
}

// Empty pieces between, before or after commas are skipped and do not count as an error, so
// ",,rules," gives just rules.
TEST(BackupParts, ParserSplitsSkipsEmptyPiecesAndSorts) {
  struct Case {
    std::string_view text;
    std::vector<BackupPart> parts;
  } cases[] = {
      {"data,folder,data", {BackupPart::folder, BackupPart::data}},
      {",,rules,", {BackupPart::rules}},
      {"annotations,userlog", {BackupPart::userlog, BackupPart::annotations}},
  };
  for (const auto& c : cases) {
    auto r = parse_backup_parts(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.parts) << c.text;
  }
  // A text with nothing but empty pieces leaves no part at all, and that is refused.
  EXPECT_EQ(parse_backup_parts(",").error().text(), "at least one part is required");
  // Names are matched with their case, and one unknown piece refuses the whole text even after a
  // valid one. The message names the piece as it was written.
  EXPECT_EQ(parse_backup_parts("data,Data").error().text(),
            "unknown part \"Data\" (use folder, users, userlog, alarms, rules, trends, annotations, data)");
}

}  // namespace
}  // namespace kd::manager
