// The report reader through whole loads: data objects, data sets, names and limits; and the JSON budget that
// report data and rule bodies are charged to.
#include "row_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::sql_text;
using fixture::test_id;

// Both `name` and `data_sql` go into the statement as SQL expressions, so callers bring their own
// quotes, as in "'Daily'". That is what lets the size tests pass a substr(...) expression instead
// of a literal of several megabytes.
std::string report(unsigned n, std::string_view name, std::string_view data_sql, int sort = 0) {
  return fmt::format("INSERT INTO reports (id, name, sort_order, data) VALUES ('{}', {}, {}, {});", test_id("rp", n),
                     name, sort, data_sql);
}

std::string report_path(unsigned n) { return "reports." + test_id("rp", n); }

// SQL that makes a JSON object text of exactly `bytes` bytes (at least 9).
std::string object_of_bytes(std::size_t bytes) {
  // hex() gives two digits for each zero byte, so bytes / 2 + 1 bytes yield at least one digit
  // more than `bytes`, for odd counts too, and substr cuts the run to length. The frame {"x": ""}
  // takes 9 bytes: for 8'388'608 the run is 8'388'599 letters long. Below 9 the unsigned
  // subtraction would wrap.
  return fmt::format(R"('{{"x": "' || substr(replace(hex(zeroblob({})), '0', 'a'), 1, {}) || '"}}')", bytes / 2 + 1,
                     bytes - 9);
}

// The data holds members that the reader has to tolerate: "layout", an extra "x" inside an
// argument and "other" in a data set. The empty warning list checks that they are passed over
// without a message.
TEST(Reports, MainPath) {
  const std::string data = fmt::format(
      R"({{"permissionId": "{}", "layout": {{"any": "thing"}},)"
      R"( "params": [{{"name": "from", "type": "dateTime", "required": true, "defaultValue": ""}}],)"
      R"( "dataSets": [{{"name": "orders", "kind": "query", "queryId": "{}",)"
      R"( "args": {{"z": {{"from": "value", "value": "5"}}, "a": {{"from": "param", "name": "from", "x": 1}}}}}},)"
      R"( {{"name": "t", "kind": "trendHistory", "trends": ["Temp_1"], "annotations": true,)"
      R"( "annotationTypes": ["Note", "Störung 2"], "other": 1}}]}})",
      test_id("perm", 1), test_id("dq", 2));
  // The second report has '{}' as its data, so every member is optional. Its sort order of 1 puts
  // it after the first, which the index checks below rely on.
  auto r = load_rows(report(1, "'Daily orders'", sql_text(data)) + report(2, "'Empty'", "'{}'", 1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->reports.size(), 2u);
  const Report& daily = r->reports[0];
  EXPECT_EQ(daily.id, test_id("rp", 1));
  EXPECT_EQ(daily.name, "Daily orders");
  EXPECT_EQ(daily.permissionId, test_id("perm", 1));
  ASSERT_EQ(daily.params.size(), 1u);
  ASSERT_EQ(daily.dataSets.size(), 2u);
  const ReportDataSet& orders = daily.dataSets[0];
  EXPECT_EQ(orders.kind, ReportDataSetKind::query);
  EXPECT_EQ(orders.queryId, test_id("dq", 2));
  ASSERT_EQ(orders.args.size(), 2u);
  // In the byte order of the names.
  EXPECT_EQ(orders.args[0].name, "a");
  // `text` has two meanings, told apart by `fromValue`: for "a" it is the name of the report
  // parameter to read, for "z" the fixed value itself.
  EXPECT_FALSE(orders.args[0].fromValue);
  EXPECT_EQ(orders.args[0].text, "from");
  EXPECT_EQ(orders.args[1].name, "z");
  EXPECT_TRUE(orders.args[1].fromValue);
  EXPECT_EQ(orders.args[1].text, "5");
  // "orders" has no "annotations" member, so this is the default. The second data set sets it to
  // true.
  EXPECT_FALSE(orders.annotations);
  const ReportDataSet& trend = daily.dataSets[1];
  EXPECT_EQ(trend.kind, ReportDataSetKind::trendHistory);
  EXPECT_FALSE(trend.queryId);
  EXPECT_EQ(trend.trends, (std::vector<std::string>{"Temp_1"}));
  EXPECT_TRUE(trend.annotations);
  EXPECT_EQ(trend.annotationTypes, (std::vector<std::string>{"Note", "Störung 2"}));
  const Report& empty = r->reports[1];
  EXPECT_FALSE(empty.permissionId);
  EXPECT_TRUE(empty.params.empty());
  EXPECT_TRUE(empty.dataSets.empty());
}

// `members` is pasted straight after the kind, so it must start with a comma. The data set around
// it is valid by itself, which leaves the pasted member as the only possible reason for a refusal.
std::string data_set(std::string_view members) {
  return fmt::format(R"({{"dataSets": [{{"name": "d", "kind": "userLog"{}}}]}})", members);
}

// A single bad member costs the whole report, but not the load: each refused case has to leave no
// report and exactly one warning. Limits are tested in pairs, at the limit and one over it.
TEST(Reports, InvalidData) {
  std::string value_1024;
  // Each "ü" is two bytes in UTF-8, so this text has 1024 characters but 2048 bytes. Its
  // acceptance below shows that the limit on argument values does not count bytes.
  for (int i = 0; i < 1024; ++i) value_1024 += "ü";
  std::string params_64 = "[";
  for (int i = 0; i < 64; ++i) {
    params_64 += fmt::format(R"({}{{"name": "p{}", "type": "number", "required": false, "defaultValue": ""}})",
                             i ? "," : "", i);
  }
  // Copied while `params_64` still lacks its closing bracket, so that one more entry can be
  // appended. Closing the list first would make this invalid JSON, and the case would be refused
  // for the wrong reason. The data set lists below are built in the same order.
  const std::string params_65 =
      params_64 + R"(, {"name": "p64", "type": "number", "required": false, "defaultValue": ""}])";
  params_64 += "]";
  std::string sets_32 = "[";
  for (int i = 0; i < 32; ++i) sets_32 += fmt::format(R"({}{{"name": "s{}", "kind": "alarmStats"}})", i ? "," : "", i);
  const std::string sets_33 = sets_32 + R"(, {"name": "s32", "kind": "alarmStats"}])";
  sets_32 += "]";
  struct Case {
    std::string data;
    bool accepted;
  };
  // Near misses sit beside accepted forms: null is allowed for "permissionId" and "queryId" but
  // not for "trends", and kinds and sources are case-sensitive ("Query", "Param"). Names may not
  // start with a digit or hold a hyphen, and "[]" is valid JSON but not an object.
  const Case cases[] = {
      {R"({"permissionId": null})", true},
      {R"({"permissionId": ""})", false},
      {R"({"permissionId": "perm_"})", false},
      {R"({"params": )" + params_64 + "}", true},
      {R"({"params": )" + params_65 + "}", false},
      {R"({"params": {}})", false},
      {R"({"dataSets": )" + sets_32 + "}", true},
      {R"({"dataSets": )" + sets_33 + "}", false},
      {R"({"dataSets": [{"name": "d", "kind": "Query"}]})", false},
      {R"({"dataSets": [{"name": "1d", "kind": "query"}]})", false},
      {data_set(R"(, "queryId": null)"), true},
      {data_set(R"(, "queryId": "dq_1")"), false},
      {data_set(R"(, "trends": null)"), false},
      {data_set(R"(, "trends": ["a-b"])"), false},
      {data_set(R"(, "annotations": 1)"), false},
      {data_set(R"(, "annotationTypes": [" Note"])"), false},
      {data_set(R"(, "args": {"a": {"from": "value", "value": 5}})"), false},
      {data_set(R"(, "args": {"a": {"from": "value", "value": ")" + value_1024 + "\"}}"), true},
      {data_set(R"(, "args": {"a": {"from": "value", "value": ")" + value_1024 + "ü\"}}"), false},
      {data_set(R"(, "args": {"a": {"from": "Param", "name": "p"}})"), false},
      {data_set(R"(, "args": {"a-b": {"from": "param", "name": "p"}})"), false},
      {data_set(R"(, "args": {"a": {"from": "param", "name": "1p"}})"), false},
      {data_set(R"(, "args": [])"), false},
      {"[]", false},
      {"{", false},
  };
  for (const Case& c : cases) {
    auto r = load_rows(report(1, "'R'", sql_text(c.data)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->reports.size(), c.accepted ? 1u : 0u) << c.data.substr(0, 200);
    // The whole warning list is compared, so a second message for the same report would fail the
    // test as well.
    std::vector<Problem> expected;
    if (!c.accepted) expected.push_back({report_path(1), "Invalid report; it cannot be opened"});
    EXPECT_EQ(r->warnings, expected) << c.data.substr(0, 200);
  }
}

// Names are compared without regard to case, and the earlier row keeps the name: "DAILY" at sort
// order 1 loses to "Daily" at 0. " Daily" is refused for its leading blank, not as a duplicate.
// The last row fails for its id, since rows without a data column load well in RowLimit.
TEST(Reports, NamesAndIds) {
  auto r = load_rows(report(1, "'Daily'", "'{}'") + report(2, "'DAILY'", "'{}'", 1) + report(3, "' Daily'", "'{}'", 2) +
                     "INSERT INTO reports (id, name, sort_order) VALUES ('rp_x', 'Other', 3);");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{report_path(2), "Duplicate report name; it cannot be opened"},
                                               {report_path(3), "Invalid report; it cannot be opened"},
                                               {"reports.rp_x", "Invalid report; it cannot be opened"}}));
  ASSERT_EQ(r->reports.size(), 1u);
}

TEST(Reports, DataSizeLimit) {
  auto r = load_rows(report(1, "'R'", object_of_bytes(8'388'608)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reports.size(), 1u);
  EXPECT_TRUE(r->warnings.empty());
  r = load_rows(report(1, "'R'", object_of_bytes(8'388'609)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->reports.empty());
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{report_path(1), "Invalid report; it cannot be opened"}}));
}

TEST(Reports, RowLimit) {
  auto many = [](unsigned count) {
    // The ids are zero-padded to 26 digits, which has the form of a ULID, and the number in each
    // name keeps the names distinct. Otherwise rows would be dropped as invalid or duplicate
    // before the limit came into play.
    return fixture::generated_rows("reports", count, "id, name, sort_order",
                                   "'rp_' || printf('%026d', i), 'Report ' || i, i");
  };
  auto r = load_rows(many(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reports.size(), 5000u);
  EXPECT_TRUE(r->warnings.empty());
  r = load_rows(many(5001));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reports.size(), 5000u);
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{"reports", "Too many reports; the rest cannot be opened"}}));
}

// SQL that makes a text of `bytes` bytes that is not JSON (its parse fails at the first byte).
std::string filler_of_bytes(std::size_t bytes) {
  return fmt::format("substr(replace(hex(zeroblob({})), '0', 'x'), 1, {})", bytes / 2 + 1, bytes);
}

// Report data fills the project's JSON total up to 100 bytes short: the data is charged before it is parsed,
// so unparsable data (each such report dropped with a warning) costs the same. The first alarm rule (about 21
// bytes of JSON) still fits; the body of the second, charged to the same total, pushes its data column over it,
// and every JSON value after that fails as well.
TEST(JsonBudget, ReportDataAndRuleBodiesCount) {
  std::string rows;
  std::vector<Problem> expected;
  for (unsigned n = 1; n <= 4; ++n) {
    // Every text stays within the limit for one report, so only the parse refuses it. Together
    // they are 3 * 8'388'608 + 8'388'508 = 33'554'332 bytes, 100 short of 33'554'432.
    rows += report(n, sql_text(fmt::format("R{}", n)), filler_of_bytes(n < 4 ? 8'388'608 : 8'388'608 - 100));
    expected.push_back({report_path(n), "Invalid report; it cannot be opened"});
  }
  for (unsigned n = 1; n <= 3; ++n) {
    // Only the scope is given as JSON here, 15 bytes of it. After the first rule about 79 bytes
    // are left, so the 200-byte body of the second is sure to go over, while its scope, events and
    // recipients still fit.
    rows += fmt::format(
        "INSERT INTO notify_rules (id, name, scope, body, sort_order) VALUES ('{}', 'r{}', '{{\"kind\": \"all\"}}', {}, {});",
        test_id("nr", n), n, sql_text(n == 2 ? std::string(200, 'b') : ""), n);
  }
  const std::string exceeded = "Project data exceeds the total size limit";
  const std::string invalid_rule = "Invalid alarm rule; it does not send email";
  const std::string rule2 = "notifications.rules." + test_id("nr", 2);
  const std::string rule3 = "notifications.rules." + test_id("nr", 3);
  // The order matters: the reports come first because they are charged first, and each rule lists
  // its failed columns before the message that drops it. The second rule fails only at its data
  // column, the third at all four.
  expected.insert(expected.end(), {{rule2 + ".data", exceeded},
                                   {rule2, invalid_rule},
                                   {rule3 + ".scope", exceeded},
                                   {rule3 + ".events", exceeded},
                                   {rule3 + ".recipients", exceeded},
                                   {rule3 + ".data", exceeded},
                                   {rule3, invalid_rule}});
  auto r = load_rows(rows);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->notifications.rules.size(), 1u);
  EXPECT_EQ(r->notifications.rules[0].name, "r1");
  EXPECT_EQ(r->warnings, expected);
}

}  // namespace
}  // namespace kd::project
