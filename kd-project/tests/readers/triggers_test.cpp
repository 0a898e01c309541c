// Action triggers and API endpoint settings as the script reader reads them from whole loads.
#include "kd/json_write.hpp"
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::sql_text;
using fixture::test_id;
using json::Ordered;

const std::string sc2 = test_id("sc", 2);
// A trigger warning is expected at the trigger cell of the script, not at the script itself.
// trigger_message treats any other path as unexpected.
const std::string trigger_path = "scripts." + sc2 + ".trigger";

// The load of one enabled action with this trigger.
Result<ProjectModel, ProjectLoadError> load_action(const std::string& trigger) {
  return load_rows(
      fmt::format("INSERT INTO scripts (id, kind, name, sort_order, action_trigger) VALUES ('{}', "
                  "'action', 'a', 0, {});",
                  sc2, sql_text(trigger)));
}

// The trigger message of the load: empty when the trigger was accepted.
std::string trigger_message(const std::string& trigger) {
  // Every outcome becomes one string, so a case compares a single value. Outcomes that no case
  // expects, such as a failed load, get texts of their own, and the failed comparison then shows
  // what happened.
  auto r = load_action(trigger);
  if (!r) return "load failed: " + r.error().text();
  if (r->scripts.actions.size() != 1) return "no action";
  // A refused trigger leaves the action in the list with an empty trigger. Acceptance is therefore
  // read from the optional, not from the number of actions, and an accepted trigger must also come
  // without warnings.
  if (r->scripts.actions[0].trigger) return r->warnings.empty() ? "" : "accepted with warnings";
  if (r->warnings.size() != 1 || r->warnings[0].path != trigger_path) return "unexpected warnings";
  const std::string suffix = "; the action is not run";
  const std::string& m = r->warnings[0].message;
  // "The trigger is invalid; the action is not run" becomes "The trigger is invalid", which keeps
  // the case table short. A message without the suffix is returned marked as bad text, so it
  // cannot match an expected one.
  return m.ends_with(suffix) ? m.substr(0, m.size() - suffix.size()) : "bad text: " + m;
}

// A complete, accepted daily schedule from which the cases differ in one or a few keys. Keys that
// a daily schedule does not use still have to be present: removing "date" makes it invalid.
Ordered schedule() {
  return Ordered::parse(R"({"type": "schedule", "repeat": "daily", "times": ["08:00"], "weekdays": [], "months": [],
                            "days": [], "monthMode": "days", "lastDay": false, "weeks": [], "date": ""})");
}
// The interval here is 1 ms, below the 100 ms minimum, and is still accepted because the mode is
// "rising". Switching the mode to "whileTrue" without raising the factor brings up the interval
// message.
Ordered tag() {
  return Ordered::parse(R"({"type": "tag", "expr": "Level > 5", "mode": "rising", "factor": 1, "unit": "ms"})");
}
// The doubled braces are format escapes for single ones. In the raw string \n stays a backslash
// and an n, which the JSON parser then turns into a line break, so the annotation text really
// spans two lines.
Ordered annotation() {
  return Ordered::parse(
      fmt::format(R"({{"typeId": "{}", "title": "High", "text": "a\nb", "trends": ["Level"]}})", test_id("at", 1)));
}

// A changed copy: null values remove their key.
Ordered with(Ordered base, const Ordered& changes) {
  // The base is taken by value, so the caller's object is untouched. Since null means removal,
  // this helper cannot produce a key whose value is null; such a trigger has to be built by direct
  // assignment.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      base.erase(key);
    } else {
      // A nested object is replaced whole, not merged. To change one key of an annotation, the
      // cases call with() on the annotation first and then put the result into the trigger.
      base[key] = value;
    }
  }
  return base;
}

const std::string invalid = "The trigger is invalid";
// The same message covers more than repeats: for weekdays it also answers a number out of range (0
// or 8), a number written as 1.0, a string and a missing list.
const std::string repeated = "A day, month or week is listed more than once";

// The message depends on which check fails first. A monthly schedule with nothing selected is told
// about months; with a month set, about days of the month; in "weekdays" mode, about weeks and
// then, once a week is set, about weekdays. Reordering the reader's checks would change these
// expectations.
TEST(Triggers, Messages) {
  struct Case {
    Ordered trigger;
    std::string message;  // empty: accepted
  };
  auto p = [](const char* text) { return Ordered::parse(text); };
  // Times and dates are checked by fixed width: "8:00" is too short, while "+8:00" and
  // "-099-01-01" have the right length and pass with a sign in place of a digit. Leap years follow
  // the Gregorian rule, so 29 February exists in 2000 and 2024 but not in 2100 or 2023. A date
  // that cannot be read, such as "soon", does no harm unless the schedule runs once, though a date
  // that is not a string is refused. The cyclic factor must be a whole number from 1 to
  // 2147483647.
  const Case cases[] = {
      {p("{}"), invalid},
      {p(R"({"type": "Cyclic"})"), invalid},
      {p(R"({"type": "schedule"})"), invalid},
      {schedule(), ""},
      {with(schedule(), p(R"({"date": null})")), invalid},
      {with(schedule(), p(R"({"times": ["08:00", "8:00"]})")), invalid},
      {with(schedule(), p(R"({"times": ["+8:00"]})")), ""},
      {with(schedule(), p(R"({"times": ["24:00"]})")), invalid},
      {with(schedule(), p(R"({"times": ["12:60"]})")), invalid},
      {with(schedule(), p(R"({"times": ["12:30:00"]})")), invalid},
      {with(schedule(), p(R"({"times": ["1230"]})")), invalid},
      {with(schedule(), p(R"({"times": ["06:30", "06:30"]})")), "A time of day is listed more than once"},
      {with(schedule(), p(R"({"times": []})")), "Add at least one time of day"},
      {with(schedule(), p(R"({"weekdays": [0]})")), repeated},
      {with(schedule(), p(R"({"weekdays": [8]})")), repeated},
      {with(schedule(), p(R"({"weekdays": [1.0]})")), repeated},
      {with(schedule(), p(R"({"weekdays": ["1"]})")), repeated},
      {with(schedule(), p(R"({"weekdays": null})")), repeated},
      {with(schedule(), p(R"({"months": [13]})")), repeated},
      {with(schedule(), p(R"({"days": [3, 3]})")), repeated},
      {with(schedule(), p(R"({"days": [31]})")), ""},
      {with(schedule(), p(R"({"monthMode": "Days"})")), invalid},
      {with(schedule(), p(R"({"lastDay": 0})")), invalid},
      {with(schedule(), p(R"({"weeks": ["first", "first"]})")), repeated},
      {with(schedule(), p(R"({"weeks": ["fifth"]})")), invalid},
      {with(schedule(), p(R"({"weeks": {}})")), invalid},
      {with(schedule(), p(R"({"repeat": "weekly"})")), "Select at least one day of the week"},
      {with(schedule(), p(R"({"repeat": "weekly", "weekdays": [1], "date": "soon"})")), ""},
      {with(schedule(), p(R"({"repeat": "monthly"})")), "Select at least one month"},
      {with(schedule(), p(R"({"repeat": "monthly", "months": [1]})")), "Select at least one day of the month or Last"},
      {with(schedule(), p(R"({"repeat": "monthly", "months": [1], "lastDay": true})")), ""},
      {with(schedule(), p(R"({"repeat": "monthly", "months": [1], "monthMode": "weekdays"})")),
       "Select at least one week of the month"},
      {with(schedule(), p(R"({"repeat": "monthly", "months": [1], "monthMode": "weekdays", "weeks": ["last"]})")),
       "Select at least one day of the week"},
      {with(schedule(), p(R"({"repeat": "once", "date": "2024-02-29"})")), ""},
      {with(schedule(), p(R"({"repeat": "once", "date": "2000-02-29"})")), ""},
      {with(schedule(), p(R"({"repeat": "once", "date": "2023-02-29"})")), "Enter a valid date (YYYY-MM-DD)"},
      {with(schedule(), p(R"({"repeat": "once", "date": "2100-02-29"})")), "Enter a valid date (YYYY-MM-DD)"},
      {with(schedule(), p(R"({"repeat": "once", "date": "2024-2-29"})")), "Enter a valid date (YYYY-MM-DD)"},
      {with(schedule(), p(R"({"repeat": "once", "date": "2024-04-31"})")), "Enter a valid date (YYYY-MM-DD)"},
      {with(schedule(), p(R"({"repeat": "once", "date": "-099-01-01"})")), ""},
      {with(schedule(), p(R"({"repeat": "once", "date": 20240101})")), invalid},
      {with(schedule(), p(R"({"repeat": "never"})")), invalid},
      {p(R"({"type": "cyclic", "factor": 99, "unit": "ms"})"), "The interval must be at least 100 ms"},
      {p(R"({"type": "cyclic", "factor": 100, "unit": "ms"})"), ""},
      {p(R"({"type": "cyclic", "factor": 1, "unit": "sec"})"), invalid},
      {p(R"({"type": "cyclic", "factor": 0, "unit": "s"})"), invalid},
      {p(R"({"type": "cyclic", "factor": -5, "unit": "s"})"), invalid},
      {p(R"({"type": "cyclic", "factor": 2.5, "unit": "s"})"), invalid},
      {p(R"({"type": "cyclic", "factor": 2147483647, "unit": "h"})"), ""},
      {p(R"({"type": "cyclic", "factor": 2147483648, "unit": "h"})"), invalid},
      {tag(), ""},
      {with(tag(), p(R"({"expr": "   "})")), "The tag condition is empty"},
      {with(tag(), p(R"({"expr": "a\tb"})")), invalid},
      {with(tag(), p(R"({"mode": "whileTrue"})")), "The repeat interval must be at least 100 ms"},
      {with(tag(), p(R"({"mode": "whileTrue", "factor": 100})")), ""},
      {with(tag(), p(R"({"mode": "falling"})")), invalid},
      {with(tag(), p(R"({"unit": null})")), invalid},
      {with(tag(), Ordered{{"annotation", annotation()}}), ""},
      {with(tag(), Ordered{{"annotation", with(annotation(), p(R"({"color": "red"})"))}}),
       "The annotation of the trigger is invalid"},
      {with(tag(), Ordered{{"annotation", with(annotation(), p(R"({"title": "  "})"))}}),
       "The annotation title is empty"},
      {with(tag(), Ordered{{"annotation", with(annotation(), p(R"({"title": null})"))}}),
       "The annotation of the trigger is invalid"},
      {with(tag(), Ordered{{"annotation", with(annotation(), p(R"({"typeId": "at_1"})"))}}),
       "The annotation of the trigger is invalid"},
      {with(tag(), Ordered{{"annotation", with(annotation(), p(R"({"text": "a\u000cb"})"))}}),
       "The annotation of the trigger is invalid"},
      {with(tag(), Ordered{{"annotation",
                            with(annotation(), Ordered{{"trends", Ordered(std::vector<std::string>(32, "T"))}})}}),
       ""},
      {with(tag(), Ordered{{"annotation",
                            with(annotation(), Ordered{{"trends", Ordered(std::vector<std::string>(33, "T"))}})}}),
       "The annotation of the trigger is invalid"},
      {with(tag(), Ordered{{"annotation", with(annotation(), p(R"({"trends": ["1x"]})"))}}),
       "The annotation of the trigger is invalid"},
      {with(tag(), Ordered{{"annotation", Ordered::object()}}), "The annotation of the trigger is invalid"},
  };
  for (const Case& c : cases) {
    // The dumped text is both the stored trigger and the failure message, so a failing case shows
    // exactly the JSON that was loaded.
    const std::string text = c.trigger.dump();
    EXPECT_EQ(trigger_message(text), c.message) << text;
  }
  // "annotation": null is refused, too.
  Ordered null_annotation = tag();
  // Assigned directly because with() would remove the key. The difference matters: tag() has no
  // annotation key and is accepted, while an explicit null is refused.
  null_annotation["annotation"] = nullptr;
  EXPECT_EQ(trigger_message(null_annotation.dump()), "The annotation of the trigger is invalid");
  // 25 times are too many, 24 are not.
  Ordered times = schedule();
  times["times"] = Ordered::array();
  // The hours 00:00 to 23:00 give 24 distinct times. They must differ, or the message about
  // repeated times would appear instead.
  for (int h = 0; h < 24; ++h) times["times"].push_back(fmt::format("{:02d}:00", h));
  EXPECT_EQ(trigger_message(times.dump()), "");
  // 23:30 is valid and not yet in the list, so the count of 25 is the sole reason for the refusal.
  times["times"].push_back("23:30");
  EXPECT_EQ(trigger_message(times.dump()), invalid);
}

TEST(Triggers, Values) {
  // The lists are written in descending order so that the checks below can tell which of them the
  // reader sorts.
  auto r = load_action(with(schedule(), Ordered::parse(R"({"repeat": "monthly", "times": ["18:00", "06:30"],
      "weekdays": [7, 1], "months": [12, 3], "monthMode": "weekdays", "weeks": ["last", "first"],
      "date": "+999-12-31"})"))
                           .dump());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->scripts.actions.at(0).trigger);
  // std::get throws if the trigger holds another alternative, which also fails the test.
  const auto& s = std::get<ScheduleTrigger>(*r->scripts.actions[0].trigger);
  EXPECT_EQ(s.repeat, ScheduleRepeat::monthly);
  // Times, weekdays and months come out ascending: "18:00", "06:30" is read as 6:30 and then
  // 18:00, and weekdays 7, 1 as 1, 7.
  EXPECT_EQ(s.times, (std::vector<TimeOfDay>{{6, 30}, {18, 0}}));
  EXPECT_EQ(s.weekdays, (std::vector<std::uint32_t>{1, 7}));
  EXPECT_EQ(s.months, (std::vector<std::uint32_t>{3, 12}));
  // Unlike the numeric lists, weeks keep the order in which they were written.
  EXPECT_EQ(s.weeks, (std::vector<WeekOfMonth>{WeekOfMonth::last, WeekOfMonth::first}));
  EXPECT_EQ(s.monthMode, MonthMode::weekdays);
  // "+999-12-31" gives the year 999, as the sign takes up one of the four year characters. The
  // date is read although a monthly schedule does not need it.
  EXPECT_EQ(s.date, (CalendarDate{999, 12, 31}));

  auto t = load_action(
      with(
          tag(),
          Ordered{{"expr", " x "}, {"mode", "whileTrue"}, {"factor", 2}, {"unit", "min"}, {"annotation", annotation()}})
          .dump());
  ASSERT_TRUE(t);
  const auto& tt = std::get<TagTrigger>(*t->scripts.actions.at(0).trigger);
  // The surrounding spaces are kept. An expression of nothing but spaces is refused as empty, yet
  // an accepted one is not trimmed.
  EXPECT_EQ(tt.expr, " x ");
  EXPECT_EQ(tt.mode, TagTriggerMode::whileTrue);
  // Factor 2 with unit "min" gives 2 × 60,000 = 120,000 ms.
  EXPECT_EQ(tt.intervalMs, 120'000u);
  ASSERT_TRUE(tt.annotation);
  EXPECT_EQ(tt.annotation->typeId, test_id("at", 1));
  EXPECT_EQ(tt.annotation->text, "a\nb");
  EXPECT_EQ(tt.annotation->trends, std::vector<std::string>{"Level"});
}

// API endpoint settings: accepted or refused as a whole.
Ordered endpoint() {
  // All four numbers sit exactly on their upper limits, so raising any of them by one (1025, 121,
  // 6001 or 17) is enough for a refusal.
  return Ordered::parse(R"({"method": "POST", "path": "/api/v1", "auth": {"mode": "session", "permissionId": null},
                            "maxBodyKb": 1024, "timeoutSec": 120, "ratePerMinute": 6000, "maxConcurrent": 16,
                            "log": "failures"})");
}

Result<ProjectModel, ProjectLoadError> load_endpoint(const std::string& settings) {
  // Only the endpoint column varies between loads. The row reuses the id sc2, which is why the
  // refusal is expected under that script's path.
  return load_rows(
      fmt::format("INSERT INTO scripts (id, kind, name, sort_order, endpoint) VALUES ('{}', 'endpoint', "
                  "'e', 0, {});",
                  sc2, sql_text(settings)));
}

TEST(EndpointSettings, AcceptedOrRefused) {
  auto p = [](const char* text) { return Ordered::parse(text); };
  // The id is 29 characters long, two letters, an underscore and 26 digits. Cutting it to 28 below
  // makes a key that is malformed by just one character.
  const std::string key = test_id("ak", 1);
  struct Case {
    Ordered settings;
    bool accepted;
  };
  // Unknown and missing keys are both refused; {"log": null} tests the latter, since with()
  // removes the key. The auth object follows its mode: "session" needs a permissionId, which may
  // be null, and "anonymous" may not carry keys. Up to 100 keys are taken, even if all are the
  // same. Numbers may be written as 1024.0 but not as 1.5 or "1". A path may be empty and may have
  // 256 characters, but no control characters such as a tab or U+0085.
  const Case cases[] = {
      {endpoint(), true},
      {with(endpoint(), p(R"({"extra": 1})")), false},
      {with(endpoint(), p(R"({"log": null})")), false},
      {with(endpoint(), p(R"({"method": "get"})")), false},
      {with(endpoint(), p(R"({"method": "HEAD"})")), false},
      {with(endpoint(), p(R"({"path": ""})")), true},
      {with(endpoint(), p(R"({"path": "a\tb"})")), false},
      {with(endpoint(), p(R"({"path": "a\u0085b"})")), false},
      {with(endpoint(), Ordered{{"path", std::string(256, 'p')}}), true},
      {with(endpoint(), Ordered{{"path", std::string(257, 'p')}}), false},
      {with(endpoint(), p(R"({"auth": {"mode": "apiKey", "keys": []}})")), true},
      {with(endpoint(), Ordered{{"auth", {{"mode", "apiKey"}, {"keys", std::vector<std::string>(100, key)}}}}), true},
      {with(endpoint(), Ordered{{"auth", {{"mode", "apiKey"}, {"keys", std::vector<std::string>(101, key)}}}}), false},
      {with(endpoint(), Ordered{{"auth", {{"mode", "apiKey"}, {"keys", {key.substr(0, 28)}}}}}), false},
      {with(endpoint(), p(R"({"auth": {"mode": "anonymous", "keys": []}})")), false},
      {with(endpoint(), p(R"({"auth": {"mode": "session"}})")), false},
      {with(endpoint(), Ordered{{"auth", {{"mode", "session"}, {"permissionId", test_id("perm", 1)}}}}), true},
      {with(endpoint(), p(R"({"auth": {"mode": "session", "permissionId": "perm_1"}})")), false},
      {with(endpoint(), p(R"({"auth": {"mode": "Session", "permissionId": null}})")), false},
      {with(endpoint(), p(R"({"auth": {}})")), false},
      {with(endpoint(), p(R"({"maxBodyKb": 1024.0})")), true},
      {with(endpoint(), p(R"({"maxBodyKb": 1025})")), false},
      {with(endpoint(), p(R"({"maxBodyKb": 0})")), false},
      {with(endpoint(), p(R"({"maxBodyKb": -1})")), false},
      {with(endpoint(), p(R"({"maxBodyKb": 1.5})")), false},
      {with(endpoint(), p(R"({"maxBodyKb": "1"})")), false},
      {with(endpoint(), p(R"({"timeoutSec": 121})")), false},
      {with(endpoint(), p(R"({"ratePerMinute": 6001})")), false},
      {with(endpoint(), p(R"({"maxConcurrent": 17})")), false},
      {with(endpoint(), p(R"({"log": "All"})")), false},
      {with(endpoint(), p(R"({"log": "all"})")), true},
  };
  for (const Case& c : cases) {
    const std::string text = c.settings.dump();
    auto r = load_endpoint(text);
    ASSERT_TRUE(r) << text;
    // A refused endpoint disappears from the list, whereas an action with a refused trigger stays
    // in its list without the trigger. The load succeeds either way.
    EXPECT_EQ(r->scripts.endpoints.size(), c.accepted ? 1u : 0u) << text;
    const std::vector<Problem> refused{
        {"scripts." + sc2 + ".endpoint", "Invalid API endpoint settings; it is not served"}};
    EXPECT_EQ(r->warnings, c.accepted ? std::vector<Problem>{} : refused) << text;
  }
}

TEST(EndpointSettings, Values) {
  auto r = load_endpoint(
      with(endpoint(),
           Ordered{{"auth", {{"mode", "apiKey"}, {"keys", {test_id("ak", 2), test_id("ak", 1)}}}}, {"maxBodyKb", 16.0}})
          .dump());
  ASSERT_TRUE(r);
  const EndpointSettings& s = r->scripts.endpoints.at(0).settings;
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/v1");
  // The keys are given as 2, 1 and must come back in that order, so the reader does not sort them.
  EXPECT_EQ(std::get<EndpointAuthApiKey>(s.auth).keys, (std::vector<std::string>{test_id("ak", 2), test_id("ak", 1)}));
  // The setting was written as 16.0; a floating-point number with a whole value is stored as the
  // integer 16.
  EXPECT_EQ(s.maxBodyKb, 16u);
  EXPECT_EQ(s.timeoutSec, 120u);
  EXPECT_EQ(s.ratePerMinute, 6000u);
  EXPECT_EQ(s.maxConcurrent, 16u);
  EXPECT_EQ(s.log, EndpointLog::failures);
  auto session = load_endpoint(endpoint().dump());
  ASSERT_TRUE(session);
  // A null permissionId becomes an empty optional, so a session endpoint can be accepted without
  // naming a permission.
  EXPECT_FALSE(std::get<EndpointAuthSession>(session->scripts.endpoints.at(0).settings.auth).permissionId);
}

}  // namespace
}  // namespace kd::project
