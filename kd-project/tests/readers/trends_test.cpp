// The trend reader through whole loads: which trends are recorded, and the warnings of those that are not.
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_errors;
using fixture::load_rows;
using fixture::test_id;

const std::string tr1 = test_id("tr", 1);
const std::string tr2 = test_id("tr", 2);

// Inserts a cyclic trend with a valid tag and leaves columns such as enabled, cycle_factor and
// retention_value to the table defaults. A case therefore changes just the columns it is about.
std::string trend_row(const std::string& id, std::string_view name = "Level", int sort = 0) {
  return fmt::format(
      "INSERT INTO trends (id, name, tag_id, mode, color, sort_order) VALUES ('{}', '{}', '{}', 'cyclic', '#000000', "
      "{});",
      id, name, test_id("tg", 1), sort);
}
// The UPDATE has no WHERE, so it changes every trend inserted before it in the script and none
// inserted after it. Its place in the concatenated SQL decides which rows it hits.
std::string set(std::string_view assignments) { return fmt::format("UPDATE trends SET {};", assignments); }

TEST(Trends, MainPath) {
  auto r = load_rows(trend_row(tr1) +
                     set("mode = 'epsilon', epsilon = 5, cycle_factor = 100000, cycle_unit = 'h', aggregate = 'avg', "
                         "on_disconnect = 'zero', retention_value = 1000, retention_unit = 'months', "
                         "system_tag = '@cpu_Load1', enabled = 0"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->trends.size(), 1u);
  const Trend& t = r->trends[0];
  EXPECT_EQ(t.id, tr1);
  EXPECT_EQ(t.tagId, test_id("tg", 1));
  EXPECT_EQ(t.systemTag, "@cpu_Load1");
  EXPECT_EQ(t.mode, TrendMode::epsilon);
  // 100,000 hours times 3,600,000 ms per hour is 360,000,000,000 ms, which does not fit in 32
  // bits, so the cycle must be computed and stored in a wider type.
  EXPECT_EQ(t.cycleMs, 360'000'000'000u);
  EXPECT_EQ(t.aggregate, TrendAggregate::avg);
  EXPECT_EQ(t.epsilon, 5.0);
  EXPECT_EQ(t.onDisconnect, TrendDisconnect::zero);
  EXPECT_EQ(t.retentionValue, 1000);
  EXPECT_EQ(t.retentionUnit, TrendRetentionUnit::months);
  EXPECT_FALSE(t.enabled);
  EXPECT_TRUE(r->warnings.empty());
}

TEST(Trends, WhichAreRecorded) {
  const std::string invalid = "Invalid trend; it is not recorded";
  struct Case {
    std::string change;
    std::string warning;  // empty: recorded
  };
  // Most rows come in pairs on either side of a limit. In cyclic mode 100 ms and 24 h pass while
  // 99 ms and 25 h do not, yet epsilon mode takes 100,000 h. Retention stops at 1000 for days and
  // months but at 100 for years. Enum text is case-sensitive: 'Cyclic' and 'Gap' are refused. A
  // NULL tag has its own warning, but a NULL tag with the bare system tag '@' counts as invalid.
  const Case cases[] = {
      {"cycle_factor = 99, cycle_unit = 'ms'", invalid},
      {"cycle_factor = 100, cycle_unit = 'ms'", ""},
      {"cycle_factor = 24, cycle_unit = 'h'", ""},
      {"cycle_factor = 25, cycle_unit = 'h'", invalid},
      {"cycle_factor = 100001", invalid},
      {"cycle_unit = 'sec'", invalid},
      {"mode = 'epsilon', cycle_factor = 100000, cycle_unit = 'h'", ""},
      {"mode = 'Cyclic'", invalid},
      {"retention_value = 1000, retention_unit = 'days'", ""},
      {"retention_value = 100, retention_unit = 'years'", ""},
      {"retention_value = 101, retention_unit = 'years'", invalid},
      {"retention_value = 1000, retention_unit = 'months'", ""},
      {"retention_value = 1001, retention_unit = 'days'", invalid},
      {"epsilon = -0.5", invalid},
      {"epsilon = 1e13", invalid},
      {"epsilon = 1e12", ""},
      {"enabled = 2", invalid},
      {"name = 'a-b'", invalid},
      {"aggregate = 'sum'", invalid},
      {"on_disconnect = 'Gap'", invalid},
      {"tag_id = NULL", "The trend has no tag; it is not recorded"},
      {"tag_id = NULL, system_tag = '@'", invalid},
      {"system_tag = 'cpu'", invalid},
      {"tag_id = 'tg_1'", invalid},
      {"id = 'tr_1'", invalid},
  };
  for (const Case& c : cases) {
    auto r = load_rows(trend_row(tr1) + set(c.change));
    ASSERT_TRUE(r) << c.change << ": " << r.error().text();
    if (c.warning.empty()) {
      EXPECT_EQ(r->trends.size(), 1u) << c.change;
      EXPECT_TRUE(r->warnings.empty()) << c.change;
    } else {
      EXPECT_TRUE(r->trends.empty()) << c.change;
      // Warnings name the row by its stored id, even a malformed one. The case that rewrites the
      // id must therefore expect trends.tr_1 instead of the path of tr1.
      const std::string path = c.change.starts_with("id =") ? "trends.tr_1" : "trends." + tr1;
      EXPECT_EQ(r->warnings, (std::vector<Problem>{{path, c.warning}})) << c.change;
    }
  }
}

TEST(Trends, NamesAndData) {
  // "LEVEL" collides with "Level", so names are compared without regard to case. The first row
  // keeps the name and the later one is dropped with a warning at its own path.
  auto dup = load_rows(trend_row(tr1, "Level", 0) + trend_row(tr2, "LEVEL", 1));
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->trends.size(), 1u);
  EXPECT_EQ(dup->trends[0].id, tr1);
  EXPECT_EQ(dup->warnings, (std::vector<Problem>{{"trends." + tr2, "Duplicate trend name; it is not recorded"}}));
  // An invalid trend does not hold its name.
  auto after_invalid = load_rows(trend_row(tr1, "Level", 0) + set("enabled = 5") + trend_row(tr2, "LEVEL", 1));
  // The update stands between the two inserts, so enabled = 5 reaches tr1 alone. Placed last, it
  // would make both rows invalid and leave nothing to record.
  ASSERT_TRUE(after_invalid);
  ASSERT_EQ(after_invalid->trends.size(), 1u);
  EXPECT_EQ(after_invalid->trends[0].id, tr2);
  // A data column that is not an object fails the load although the trend itself is fine.
  EXPECT_EQ(load_errors(load_rows(trend_row(tr1) + set("data = '[]'"))),
            (std::vector<Problem>{{"trends." + tr1 + ".data", "Record data must be a JSON object"}}));
}

TEST(Trends, RowLimit) {
  // Each row gets a distinct name, 't1', 't2' and so on, because a repeated name would be dropped
  // as a duplicate and spoil the count. The system tag '@s' stands in for a tag id.
  auto rows = [](int count) {
    return fixture::numbered_rows("trends", "id, name, system_tag, mode, color, sort_order",
                                  "printf('tr_%026d', i), 't' || i, '@s', 'cyclic', '#000000', i", count);
  };
  auto at_limit = load_rows(rows(50'000));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->trends.size(), 50'000u);
  EXPECT_TRUE(at_limit->warnings.empty());
  auto over = load_rows(rows(50'001));
  ASSERT_TRUE(over);
  // One row over the limit costs that row alone, and the warning is given once for the table, not
  // per ignored row.
  EXPECT_EQ(over->trends.size(), 50'000u);
  EXPECT_EQ(over->warnings, (std::vector<Problem>{{"trends", "More than 50000 trends; the rest are ignored"}}));
}

}  // namespace
}  // namespace kd::project
