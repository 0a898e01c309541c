// The alarm reader through whole loads: classes, groups and alarms, their rules, names and limits.
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_errors;
using fixture::load_rows;
using fixture::test_id;

// Ids shared by the row builders and the expected problem paths, such as "alarms." + al1.
const std::string ac1 = test_id("ac", 1);
const std::string ag1 = test_id("ag", 1);
const std::string ag2 = test_id("ag", 2);
const std::string al1 = test_id("al", 1);
const std::string al2 = test_id("al", 2);

// The name is put between quotes without escaping, so it must not contain one. Columns not listed
// here, such as ack_required, keep their defaults until a test adds an UPDATE.
std::string class_row(const std::string& id, std::string_view name = "Fault") {
  return fmt::format(
      "INSERT INTO alarm_classes (id, name, back_color, text_color, sort_order) VALUES ('{}', '{}', '#f00', '#fff', "
      "0);",
      id, name);
}
// The parent goes into the SQL as written: pass NULL or a literal that brings its own quotes.
std::string group_row(const std::string& id, std::string_view parent = "NULL", int sort = 0) {
  return fmt::format("INSERT INTO alarm_groups (id, parent_id, name, sort_order) VALUES ('{}', {}, 'Hall', {});", id,
                     parent, sort);
}
// Each alarm points at class ac1 and tag 1, and this inserts neither. Tests can therefore load an
// alarm alone, because the reader does not look the class up.
std::string alarm_row(const std::string& id, std::string_view name = "Level_High", int sort = 0) {
  return fmt::format(
      "INSERT INTO alarms (id, name, class_id, kind, tag_id, sort_order) VALUES ('{}', '{}', '{}', 'digital', '{}', "
      "{});",
      id, name, ac1, test_id("tg", 1), sort);
}

TEST(Alarms, MainPath) {
  // The SQL runs in order, so the UPDATE statements, which have no WHERE, change the rows inserted
  // before them. Group ag2 gets sort order 1 and so comes second in the list.
  auto r = load_rows(class_row(ac1) + "UPDATE alarm_classes SET ack_required = 0;" + group_row(ag1) +
                     group_row(ag2, std::string("'") + test_id("ag", 9) + "'", 1) + alarm_row(al1) +
                     fmt::format("UPDATE alarms SET group_id = '{}', kind = 'analog', priority = 1000, reverse = 1, "
                                 "system_tag = '@plc_state', on_delay = 3600000, ack_required = 1, "
                                 "message = 'Tank ' || char(0x1F600), extra_message = 'a' || char(9, 10, 13) || 'b', "
                                 "condition = 'value > 10';",
                                 ag2));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->alarms.classes.size(), 1u);
  EXPECT_FALSE(r->alarms.classes[0].ackRequired);
  ASSERT_EQ(r->alarms.groups.size(), 2u);
  EXPECT_EQ(r->alarms.groups[1].parentId, test_id("ag", 9));  // not looked up
  ASSERT_EQ(r->alarms.alarms.size(), 1u);
  const Alarm& a = r->alarms.alarms[0];
  EXPECT_EQ(a.classId, ac1);
  EXPECT_EQ(a.groupId, ag2);
  EXPECT_EQ(a.kind, AlarmKind::analog);
  // Both 1000 here and the delay of 3600000 below are the highest values allowed; one more makes
  // the alarm invalid.
  EXPECT_EQ(a.priority, 1000u);
  EXPECT_TRUE(a.reverse);
  EXPECT_EQ(a.tagId, test_id("tg", 1));
  // A tag and a system tag can be set together, and both are kept.
  EXPECT_EQ(a.systemTag, "@plc_state");
  EXPECT_EQ(a.onDelay, 3'600'000u);
  EXPECT_EQ(a.ackRequired, true);
  EXPECT_EQ(a.condition, "value > 10");
  // Tab, line feed and carriage return are allowed in the extra message. The plain message refuses
  // a line feed, and the condition refuses a tab.
  EXPECT_EQ(a.extraMessage, "a\t\n\rb");
  EXPECT_TRUE(r->warnings.empty());
}

TEST(Alarms, AlarmRules) {
  struct Case {
    // The SET part of an UPDATE on the single alarm.
    std::string change;
    bool valid;
  };
  // Lengths are not counted alike. The condition takes 2048 letters but not 1025 emoji, which are
  // 2050 UTF-16 units, so it does not count code points. The extra message takes 4096 emoji and
  // refuses 4097 letters, so there an emoji counts as one. Names may start with an underscore but
  // not a digit, and kind is case-sensitive.
  const Case cases[] = {
      {"name = printf('%.*c', 65, 'n')", false},
      {"name = printf('%.*c', 64, 'n')", true},
      {"name = '1st'", false},
      {"name = 'a-b'", false},
      {"name = '_1'", true},
      {"priority = 0", false},
      {"priority = 1001", false},
      {"priority = 1", true},
      {"on_delay = 3600001", false},
      {"off_delay = -1", false},
      {"off_delay = 3600000", true},
      {"kind = 'Digital'", false},
      {"tag_id = NULL", true},
      {"tag_id = NULL, system_tag = '@'", false},
      {"class_id = 'ac_'", false},
      {"class_id = '" + test_id("ac", 7) + "'", true},  // not looked up
      {"enabled = 2", false},
      {"reverse = 2", false},
      {"ack_required = 2", false},
      {"condition = printf('%.*c', 2048, 'c')", true},
      {"condition = replace(printf('%.*c', 1025, 'c'), 'c', char(0x1F600))", false},
      {"condition = 'a' || char(9)", false},
      {"message = 'a' || char(10)", false},
      {"message = printf('%.*c', 1025, 'm')", false},
      {"extra_message = 'a' || char(12)", false},
      {"extra_message = replace(printf('%.*c', 4096, 'c'), 'c', char(0x1F600))", true},
      {"extra_message = printf('%.*c', 4097, 'c')", false},
  };
  for (const Case& c : cases) {
    auto r = load_rows(alarm_row(al1) + "UPDATE alarms SET " + c.change + ";");
    // A broken rule does not fail the load; the alarm is left out and a warning names it.
    ASSERT_TRUE(r) << c.change;
    EXPECT_EQ(r->alarms.alarms.size(), c.valid ? 1u : 0u) << c.change;
    if (!c.valid) {
      EXPECT_EQ(r->warnings, (std::vector<Problem>{{"alarms." + al1, "Invalid alarm; it is not monitored"}}))
          << c.change;
    }
  }
  auto no_ack = load_rows(alarm_row(al1));
  ASSERT_TRUE(no_ack);
  EXPECT_FALSE(no_ack->alarms.alarms[0].ackRequired);
}

// The data column of an alarm that is not an object fails the load at its path, whether the alarm itself is
// kept or dropped.
TEST(Alarms, DataColumnFailsTheLoad) {
  // An empty array is valid JSON but not an object, so its message differs from the one for text
  // that does not parse.
  EXPECT_EQ(load_errors(load_rows(alarm_row(al1) + "UPDATE alarms SET data = '[]';")),
            (std::vector<Problem>{{"alarms." + al1 + ".data", "Record data must be a JSON object"}}));
  // Priority 0 alone would drop the alarm with a warning. The error for its data is still
  // reported, so that column is checked for dropped alarms too.
  EXPECT_EQ(load_errors(load_rows(alarm_row(al1) + "UPDATE alarms SET data = '{', priority = 0;")),
            (std::vector<Problem>{{"alarms." + al1 + ".data", "Invalid JSON"}}));
}

TEST(Alarms, ClassesGroupsAndNames) {
  // A class whose data is not an object stays in the list, and the load fails.
  auto bad_data = load_rows(class_row(ac1) + "UPDATE alarm_classes SET data = '[]';");
  EXPECT_EQ(load_errors(bad_data),
            (std::vector<Problem>{{"alarms.classes." + ac1 + ".data", "Record data must be a JSON object"}}));

  struct Case {
    std::string sql;
    std::vector<Problem> warnings;
  };
  // A class without an id is reported under #null. A group may name itself as parent, but a
  // malformed parent id drops it. Alarm names are compared without regard to case, and the alarm
  // that comes first in sort order keeps the name: Level_High stays and LEVEL_HIGH is dropped.
  const Case cases[] = {
      {class_row(ac1) + "UPDATE alarm_classes SET ack_required = 2;",
       {{"alarms.classes." + ac1, "Invalid alarm class"}}},
      {class_row(ac1) + "UPDATE alarm_classes SET ack_required = 'yes';",
       {{"alarms.classes." + ac1, "Invalid alarm class"}}},
      {class_row(ac1) + "UPDATE alarm_classes SET id = NULL;", {{"alarms.classes.#null", "Invalid alarm class"}}},
      {group_row(ag1, "'" + ag1 + "'"), {}},
      {group_row(ag1, "'ag_'"), {{"alarms.groups." + ag1, "Invalid alarm group"}}},
      {alarm_row(al1, "Level_High", 0) + alarm_row(al2, "LEVEL_HIGH", 1),
       {{"alarms." + al2, "Duplicate alarm name; it is not monitored"}}},
      // An invalid alarm does not hold its name.
      {alarm_row(al1, "Level_High", 0) + "UPDATE alarms SET priority = 0;" + alarm_row(al2, "LEVEL_HIGH", 1),
       {{"alarms." + al1, "Invalid alarm; it is not monitored"}}},
  };
  for (const Case& c : cases) {
    auto r = load_rows(c.sql);
    ASSERT_TRUE(r) << c.sql;
    EXPECT_EQ(r->warnings, c.warnings) << c.sql;
  }

  // An alarm whose group was left out has no group, without a problem.
  auto dropped_group = load_rows(group_row(ag1) + "UPDATE alarm_groups SET name = '';" + alarm_row(al1) +
                                 "UPDATE alarms SET group_id = '" + ag1 + "';");
  ASSERT_TRUE(dropped_group);
  ASSERT_EQ(dropped_group->alarms.alarms.size(), 1u);
  EXPECT_FALSE(dropped_group->alarms.alarms[0].groupId);
  // The one warning belongs to the group; the alarm gets none for losing it.
  EXPECT_EQ(dropped_group->warnings.size(), 1u);
}

// Each list is loaded once exactly at its limit, which must give no warning, and once with one row
// more, which must give a single warning for the whole list rather than one for a row.
TEST(Alarms, RowLimits) {
  auto classes = [&](int count) {
    return fixture::numbered_rows("alarm_classes", "id, name, back_color, text_color, sort_order",
                                  "printf('ac_%026d', i), 'C' || i, '#000', '#fff', i", count);
  };
  auto groups = [&](int count) {
    return fixture::numbered_rows("alarm_groups", "id, name, sort_order", "printf('ag_%026d', i), 'G' || i, i", count);
  };
  auto alarms = [&](int count) {
    // Names and ids differ in each row, so no duplicate-name warning gets mixed in with the limit.
    // All rows share class ac1, which is not inserted.
    return fixture::numbered_rows("alarms", "id, name, class_id, kind, sort_order",
                                  "printf('al_%026d', i), 'A' || i, '" + ac1 + "', 'digital', i", count);
  };
  // The SQL for a full list, the SQL for one row too many, and the only warning the second may
  // give.
  struct Case {
    std::string at_limit;
    std::string over;
    Problem warning;
  };
  const Case cases[] = {
      {classes(1000), classes(1001), {"alarms.classes", "Too many alarm classes; the rest are ignored"}},
      {groups(5000), groups(5001), {"alarms.groups", "Too many alarm groups; the rest are ignored"}},
      {alarms(50'000), alarms(50'001), {"alarms", "More than 50000 alarms; the rest are ignored"}},
  };
  for (const Case& c : cases) {
    auto at_limit = load_rows(c.at_limit);
    ASSERT_TRUE(at_limit);
    EXPECT_TRUE(at_limit->warnings.empty()) << c.warning.message;
    auto over = load_rows(c.over);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->warnings, std::vector<Problem>{c.warning});
    // The path picks out the alarm case, where 50,000 of the 50,001 rows must remain: the surplus
    // row is cut and the list is not thrown away.
    if (c.warning.path == "alarms") {
      EXPECT_EQ(over->alarms.alarms.size(), 50'000u);
    }
  }
}

}  // namespace
}  // namespace kd::project
