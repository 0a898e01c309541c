// The script reader through whole loads: the global script, actions, endpoints, names and limits.
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_errors;
using fixture::load_rows;
using fixture::sql_text;
using fixture::test_id;

// Both ids are for actions and endpoints. A global script must have global_script_id, and one
// stored under sc2 is refused in the Warnings test.
const std::string sc2 = test_id("sc", 2);
const std::string sc3 = test_id("sc", 3);
// One cycle of one second, which the main test expects as 1000 milliseconds.
const std::string cyclic = R"({"type": "cyclic", "factor": 1, "unit": "s"})";
// A complete set of valid endpoint settings, so that cases using it are refused only for reasons
// outside the settings.
const std::string settings =
    R"({"method": "GET", "path": "/v", "auth": {"mode": "anonymous"}, "maxBodyKb": 1, "timeoutSec": 1,)"
    R"( "ratePerMinute": 1, "maxConcurrent": 1, "log": "none"})";

// One row of `scripts`; `trigger` and `endpoint` are SQL expressions.
std::string script_row(const std::string& id, std::string_view kind, std::string_view name, int sort = 0,
                       std::string_view trigger = "NULL", std::string_view endpoint = "NULL") {
  // The trigger and the endpoint are inserted without quotes, so a caller passes NULL, a quoted
  // text or a call such as printf. The kind and the name are quoted here by sql_text.
  return fmt::format(
      "INSERT INTO scripts (id, kind, name, sort_order, code, action_trigger, endpoint) VALUES ('{}', {}, {}, {}, "
      "'run()', {}, {});",
      id, sql_text(kind), sql_text(name), sort, trigger, endpoint);
}

TEST(Scripts, MainPath) {
  // The UPDATE has no WHERE and must run while the global script is the only row. It sets enabled
  // to 7, and the global script still loads without a warning, whereas an action is refused for a
  // value of 2. Its empty name is accepted too, unlike that of an endpoint.
  auto r = load_rows(script_row(std::string(global_script_id), "global", "", 0) +
                     "UPDATE scripts SET enabled = 7, code = 'var shared = 1;';" +
                     script_row(sc2, "action", "Start pump", 1, sql_text(cyclic)) +
                     script_row(sc3, "endpoint", "Start pump", 2, "NULL", sql_text(settings)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->scripts.globalCode, "var shared = 1;");
  ASSERT_EQ(r->scripts.actions.size(), 1u);
  const ScriptAction& action = r->scripts.actions[0];
  EXPECT_EQ(action.id, sc2);
  EXPECT_EQ(action.code, "run()");
  EXPECT_TRUE(action.enabled);
  ASSERT_TRUE(action.trigger);
  // std::get throws if the trigger is of another type, so this line checks the type as well as the
  // interval.
  EXPECT_EQ(std::get<CyclicTrigger>(*action.trigger).intervalMs, 1000u);
  ASSERT_EQ(r->scripts.endpoints.size(), 1u);  // an action and an endpoint may share a name
  EXPECT_EQ(r->scripts.endpoints[0].settings.path, "/v");
  EXPECT_TRUE(std::holds_alternative<EndpointAuthAnonymous>(r->scripts.endpoints[0].settings.auth));
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_TRUE(has_script_code(r->scripts));
}

TEST(Scripts, ScriptCodeForReports) {
  auto none = load_rows("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scripts.globalCode, "");
  EXPECT_FALSE(has_script_code(none->scripts));
  // The code consists of a space, a line feed, a tab and the ideographic space U+3000. It counts
  // as no code, so the test for blank code must know more than the ASCII spaces.
  auto blank = load_rows(script_row(std::string(global_script_id), "global", "g") +
                         "UPDATE scripts SET code = ' ' || char(10, 9, 0x3000);");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(has_script_code(blank->scripts));
  // A disabled action without a trigger still counts.
  auto action = load_rows(script_row(sc2, "action", "a") + "UPDATE scripts SET enabled = 0;");
  ASSERT_TRUE(action);
  EXPECT_TRUE(has_script_code(action->scripts));
}

TEST(Scripts, Warnings) {
  const std::string p2 = "scripts." + sc2;
  const std::string p3 = "scripts." + sc3;
  // Both counts default to 0, so a case names them only when a script is expected to remain after
  // its warnings.
  struct Case {
    std::string sql;
    std::vector<Problem> warnings;
    std::size_t actions = 0;
    std::size_t endpoints = 0;
  };
  // SQLite then stores values that a CHECK constraint would refuse. The wrongly spelled kind can
  // so reach the reader instead of failing at the insert.
  const std::string no_pragma = "PRAGMA ignore_check_constraints = ON;";
  // An action with an invalid trigger stays in the list, with a warning only if it is enabled. An
  // endpoint without valid settings is dropped, and if it is disabled this happens silently. Names
  // are compared without regard to case, also for "Ärger", but "Straße" and "STRASSE" stay
  // different because ß is not expanded to ss. Code may have 1048576 characters and not one more.
  // An endpoint text of 65537 spaces and "{}" is refused for its size, although it would be valid
  // JSON.
  const Case cases[] = {
      {script_row(sc2, "global", "g"), {{p2, "Invalid script; it is not run"}}},
      {no_pragma + script_row(sc2, "Action", "a"), {{p2, "Invalid script; it is not run"}}},
      {script_row(sc2, "action", "a") + "UPDATE scripts SET code = X'00';", {{p2, "Invalid script; it is not run"}}},
      {script_row(sc2, "action", "a") + "UPDATE scripts SET code = printf('%.*c', 1048576, 'c');", {}, 1},
      {script_row(sc2, "action", "a") + "UPDATE scripts SET code = printf('%.*c', 1048577, 'c');",
       {{p2, "Invalid script; it is not run"}}},
      {script_row("sc_1", "action", "a"), {{"scripts.sc_1", "Invalid script; it is not run"}}},
      {script_row(sc2, "action", " a"), {{p2, "Invalid action; it is not run"}}},
      {script_row(sc2, "action", "a") + "UPDATE scripts SET enabled = 2;", {{p2, "Invalid action; it is not run"}}},
      {script_row(sc2, "action", "Start", 0) + script_row(sc3, "action", "START", 1),
       {{p3, "Duplicate action name; it is not run"}},
       1},
      {script_row(sc2, "action", "Ärger", 0) + script_row(sc3, "action", "ÄRGER", 1),
       {{p3, "Duplicate action name; it is not run"}},
       1},
      {script_row(sc2, "action", "Straße", 0) + script_row(sc3, "action", "STRASSE", 1), {}, 2},
      {script_row(sc2, "action", "a", 0, "'[]'"),
       {{p2 + ".trigger", "The trigger is invalid; the action is not run"}},
       1},
      {script_row(sc2, "action", "a", 0, "'[]'") + "UPDATE scripts SET enabled = 0;", {}, 1},
      {script_row(sc2, "endpoint", "e"), {{p2 + ".endpoint", "Invalid API endpoint settings; it is not served"}}},
      {script_row(sc2, "endpoint", "e") + "UPDATE scripts SET enabled = 0;", {}},
      {script_row(sc2, "endpoint", "e", 0, "NULL", "'{'"),
       {{p2 + ".endpoint", "Invalid JSON"}, {p2 + ".endpoint", "Invalid API endpoint settings; it is not served"}}},
      {script_row(sc2, "endpoint", "e", 0, "NULL", "printf('%.*c', 65537, ' ') || '{}'"),
       {{p2 + ".endpoint", "Value is too large"},
        {p2 + ".endpoint", "Invalid API endpoint settings; it is not served"}}},
      {script_row(sc2, "endpoint", "e", 0, "NULL", sql_text(settings)) + "UPDATE scripts SET name = '';",
       {{p2, "Invalid API endpoint; it is not served"}}},
      // A refused endpoint keeps its name.
      {script_row(sc2, "endpoint", "Read") + script_row(sc3, "endpoint", "read", 1, "NULL", sql_text(settings)),
       {{p2 + ".endpoint", "Invalid API endpoint settings; it is not served"},
        {p3, "Duplicate API endpoint name; it is not served"}}},
  };
  for (const Case& c : cases) {
    auto r = load_rows(c.sql);
    // Everything in this table must leave the load successful, even an endpoint column with
    // malformed JSON. Only the first 300 characters of the SQL are printed, to keep the message
    // readable.
    ASSERT_TRUE(r) << c.sql.substr(0, 300) << ": " << r.error().text();
    EXPECT_EQ(r->warnings, c.warnings) << c.sql.substr(0, 300);
    EXPECT_EQ(r->scripts.actions.size(), c.actions) << c.sql.substr(0, 300);
    EXPECT_EQ(r->scripts.endpoints.size(), c.endpoints) << c.sql.substr(0, 300);
  }
}

TEST(Scripts, Errors) {
  const std::string p2 = "scripts." + sc2;
  // The trigger column of an action that is not JSON fails the load, without the trigger warning.
  auto bad_trigger = load_rows(script_row(sc2, "action", "a", 0, "'{'"));
  // This is stricter than for endpoints, where the same malformed text gives only warnings.
  EXPECT_EQ(load_errors(bad_trigger), (std::vector<Problem>{{p2 + ".trigger", "Invalid JSON"}}));
  ASSERT_FALSE(bad_trigger);
  // Every row's data is checked, also that of a row that is dropped.
  auto bad_data = load_rows(script_row(sc2, "global", "g") + "UPDATE scripts SET data = '[]';");
  // Without the UPDATE, the same row gives only a warning in the test above; the wrong data column
  // turns it into a failed load.
  EXPECT_EQ(load_errors(bad_data), (std::vector<Problem>{{p2 + ".data", "Record data must be a JSON object"}}));
}

TEST(Scripts, RowLimit) {
  // Numbering starts at 2, and the names A2, A3 and so on are distinct. The actions have no
  // trigger, which is allowed and gives no warning, so the limit warning stands alone.
  auto rows = [](int count) {
    return fixture::numbered_rows("scripts", "id, kind, name, sort_order",
                                  "printf('sc_%026d', i), 'action', 'A' || i, i", count, 2);
  };
  auto at_limit = load_rows(rows(10'000));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->scripts.actions.size(), 10'000u);
  EXPECT_TRUE(at_limit->warnings.empty());
  // Too many scripts are reported once at the path of the whole list, and the load still succeeds.
  auto over = load_rows(rows(10'001));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->warnings, (std::vector<Problem>{{"scripts", "More than 10000 scripts; the rest are ignored"}}));
}

}  // namespace
}  // namespace kd::project
