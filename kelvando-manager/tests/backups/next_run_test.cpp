// The next run of a schedule in local time: counted from the last run, with skipped and repeated local times,
// and the machine's zone taken from TZ or /etc/localtime.
#include "backups/next_run.hpp"
#include "backups/schedule_status.hpp"

#include "kd/json_write.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace kd::manager {
namespace {

using testing::TestDir;

// Builds stored schedules and looked-up zones for tables of cases, so that each expected instant
// is fixed in UTC milliseconds and does not depend on the clock or zone of the machine. The
// schedules go through compute_next_backup_run and backup_status_block with the zone passed in;
// only the zone test reads TZ. A schedule with a last run is counted from that run, and one
// without from created_ms, which is why both are parameters here.
StoredSchedule schedule(BackupFrequency frequency, std::optional<std::uint8_t> weekday, std::string time,
                        std::optional<std::int64_t> last_run_ms, std::int64_t created_ms = 0) {
  StoredSchedule s;
  s.frequency = frequency;
  s.weekday = weekday;
  s.time = std::move(time);
  s.folder = "/srv/backups";
  s.keep = 3;
  s.parts = {"folder"};
  s.created_ms = created_ms;
  if (last_run_ms) s.last_run = BackupRunInfo{*last_run_ms, true, "P_x.kdbak", std::nullopt};
  return s;
}

// An unknown id fails the test without stopping it. The fallback to UTC keeps the empty result
// from being dereferenced, so the remaining cases still run.
LocalZone zone(std::string_view id) {
  auto z = LocalZone::named(id);
  EXPECT_TRUE(z) << id;
  return z ? *z : *LocalZone::named("UTC");
}

constexpr auto daily = BackupFrequency::daily;
constexpr auto weekly = BackupFrequency::weekly;
constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max();

// The reference is the last run if there is one, else the creation time, and the answer is the
// first matching local time strictly after it. A run that ended exactly at 10:00 therefore gives
// 10:00 the next day, while a creation at 09:59 gives 10:00 the same day.
TEST(NextBackupRun, CountedFromTheLastRunInLocalTime) {
  struct Case {
    const char* what;
    const char* zone;
    // For the spring change the last run is 29 March 2025, 13:00 in Berlin. 02:30 does not exist
    // on the 30th, so the result is 01:30 UTC, which the clock shows as 03:30. In October 02:30
    // comes twice, and the expected 00:30 UTC is the earlier one, still in summer time.
    StoredSchedule schedule;
    // Empty means that no run can be computed: the time is malformed, or a weekly schedule has no
    // weekday or one above 6. Weekdays count from 0 for Monday, so 6 is Sunday.
    std::optional<std::int64_t> next;
  } cases[] = {
      {"clocks forward over 02:30: 03:30", "Europe/Berlin", schedule(daily, {}, "02:30", 1743249600000), 1743298200000},
      {"02:30 twice: the first", "Europe/Berlin", schedule(daily, {}, "02:30", 1761393600000), 1761438600000},
      {"Monday after a Monday run at 02:00:30", "Europe/Berlin", schedule(weekly, 0, "02:00", 1748822430000), 1749427200000},
      {"00:00 after 23:59:59 yesterday", "Europe/Berlin", schedule(daily, {}, "00:00", 1748815199000), 1748815200000},
      {"Sunday after a Sunday run past the time", "Europe/Berlin", schedule(weekly, 6, "02:00", 1748739600000), 1749340800000},
      {"Sunday after a Monday run", "Europe/Berlin", schedule(weekly, 6, "02:00", 1748826000000), 1749340800000},
      {"created after the time: next day", "Europe/Berlin", schedule(daily, {}, "10:00", {}, 1748852100000), 1748937600000},
      {"created before the time: same day", "Europe/Berlin", schedule(daily, {}, "10:00", {}, 1748851140000), 1748851200000},
      {"ended exactly at the time: next day", "Europe/Berlin", schedule(daily, {}, "10:00", 1748851200000), 1748937600000},
      {"weeks back: due at once, the first time after the run", "Europe/Berlin", schedule(daily, {}, "02:30", 1735732800000),
       1735781400000},
      {"a skipped midnight moves to 01:30 the same date", "America/Havana", schedule(daily, {}, "00:30", 1741453200000),
       1741498200000},
      {"a skipped day gives no candidate; the next date does", "Pacific/Apia", schedule(daily, {}, "10:00", 1325196000000),
       1325275200000},
      {"a reference beyond the clock counts as 1970", "Europe/Berlin", schedule(daily, {}, "02:30", max_ms), 5400000},
      {"no run yet and createdMs 0", "UTC", schedule(daily, {}, "00:00", {}), 86400000},
      {"a time that is not HH:MM", "Europe/Berlin", schedule(daily, {}, "7:30", 0), std::nullopt},
      {"weekly without a day", "Europe/Berlin", schedule(weekly, {}, "02:00", 0), std::nullopt},
      {"weekly with day 7", "Europe/Berlin", schedule(weekly, 7, "02:00", 0), std::nullopt},
  };
  // Samoa had no 30 December 2011. With a last run at noon on the 29th the date is passed over,
  // and 10:00 on the 31st is expected, only 22 hours later by the clock of UTC.
  for (const auto& c : cases) {
    EXPECT_EQ(compute_next_backup_run(c.schedule, zone(c.zone)), c.next) << c.what;
  }
}

// The order is TZ first, then the link. An empty TZ still counts as set and means UTC; only an
// unset one, or one that names no zone, falls through to the link.
TEST(NextBackupRun, MachineZoneFromTzOrTheLocaltimeLink) {
  TestDir dir;
  auto link = dir / "localtime";
  // The zone's id is expected to be the part of the link's target after the zoneinfo folder, so
  // the target's path matters here and not just the data behind it.
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", link);
  struct Case {
    std::optional<std::string_view> tz;
    std::string id;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Australia/Sydney", "Australia/Sydney"},
      {"", "UTC"},
      {std::nullopt, "America/New_York"},
      {"No/Such_Zone", "America/New_York"},  // a TZ that names no zone leaves the machine's link
  };
  for (const auto& c : cases) EXPECT_EQ(LocalZone::from_environment(c.tz, link).id(), c.id) << c.tz.value_or("(unset)");

  ::setenv("TZ", "Europe/Berlin", 1);
  EXPECT_EQ(LocalZone::machine().id(), "Europe/Berlin");
  ::setenv("TZ", "America/Havana", 1);
  // The second change of TZ within one process would go unseen if the first answer were kept.
  EXPECT_EQ(LocalZone::machine().id(), "America/Havana") << "read anew on every call";
  ::unsetenv("TZ");
}

TEST(ScheduleStatus, BlockOfTheStatusWithNextRunAndNoPassword) {
  StoredSchedule s = schedule(daily, {}, "02:30", 1743249600000);
  // The block may only tell that a password is stored. The exact comparison below would fail if
  // this text turned up in it.
  s.password = "c2VjcmV0";
  s.last_run->message = "Cannot delete the old backup \"P_1.kdbak\" (permission denied)";
  auto block = backup_status_block(s, true, zone("Europe/Berlin"));
  ASSERT_TRUE(block);
  // The whole text is compared, so the order of the keys is fixed too. The piece with the message
  // needs the delimiter j, because the message's closing bracket and quote would otherwise end the
  // raw string early.
  EXPECT_EQ(*json::to_compact_text(*block),
            R"({"frequency":"daily","weekday":null,"time":"02:30","folder":"/srv/backups","keep":3,"parts":["folder"],)"
            R"("hasPassword":true,"lastRun":{"atMs":1743249600000,"ok":true,"file":"P_x.kdbak",)"
            R"j("message":"Cannot delete the old backup \"P_1.kdbak\" (permission denied)"},"nextRunMs":1743298200000,)j"
            R"("running":true})");

  // A weekday out of range is shown as stored, and the next run becomes null instead of an error.
  StoredSchedule never = schedule(weekly, 9, "02:00", {});
  EXPECT_EQ(*json::to_compact_text(*backup_status_block(never, false, zone("UTC"))),
            R"({"frequency":"weekly","weekday":9,"time":"02:00","folder":"/srv/backups","keep":3,"parts":["folder"],)"
            R"("hasPassword":false,"lastRun":null,"nextRunMs":null,"running":false})");
  EXPECT_FALSE(backup_status_block(std::nullopt, false, zone("UTC")));
}

}  // namespace
}  // namespace kd::manager
