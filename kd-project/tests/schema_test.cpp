// The exact schema: spacing is free, everything else about the 29 tables is fixed, nothing else may exist.
#include "kd/project/loader.hpp"
#include "kd/project/schema.hpp"

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kd::project {
namespace {

// The schema problem of a database made by `script` (user_version 20 is set first), or "" when it loads
// past the schema check.
std::string schema_problem(const std::string& script) {
  auto r = load_project_database(fixture::build_image("PRAGMA user_version = 20;\n" + script));
  if (r) return "";
  const std::vector<Problem> problems = r.error().problems();
  // Only a lone problem at path "schema" is handed back. Any other failure falls through to "", so
  // an empty result means that the schema raised no complaint, not that the load succeeded.
  if (problems.size() == 1 && problems[0].path == "schema") return problems[0].message;
  return "";
}

// Changes only the first match. A missing `from` fails the test, so a case that no longer fits the
// fixture's schema cannot pass unnoticed on unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Schema, ExactStatementsPass) {
  EXPECT_EQ(schema_problem(fixture::schema_sql() + fixture::minimal_rows_sql()), "");
}

TEST(Schema, SpacingIsFree) {
  // The three replacements put white space on both sides of commas and brackets: "(a, b)" ends up
  // as " ( a ,\n\t  b ) ". None of them touches a name or keyword.
  std::string spaced = std::regex_replace(fixture::schema_sql(), std::regex(", "), " ,\n\t  ");
  spaced = std::regex_replace(spaced, std::regex("\\("), " ( ");
  spaced = std::regex_replace(spaced, std::regex("\\)"), " ) ");
  spaced = std::regex_replace(spaced, std::regex("NOT NULL"), "NOT\xC2\xA0\xE3\x80\x80NULL");  // NBSP, U+3000
  EXPECT_EQ(schema_problem(spaced + fixture::minimal_rows_sql()), "");
}

TEST(Schema, ChangedDefinitionsNameTheTable) {
  const std::string schema = fixture::schema_sql();
  // The cases are a type name in lower case, another default value, two columns swapped and a
  // column added. Since replaced() takes the first match, each `from` has to be long enough to
  // match first inside the table that the case names.
  const struct {
    std::string from, to, table;
  } cases[] = {
      {"key TEXT PRIMARY KEY, value TEXT NOT NULL)", "key text PRIMARY KEY, value TEXT NOT NULL)", "meta"},
      {"name TEXT NOT NULL, sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')",
       "name TEXT NOT NULL, sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '[]')", "reports"},
      {"delay_sec INTEGER NOT NULL DEFAULT 0, repeat_min INTEGER NOT NULL DEFAULT 0",
       "repeat_min INTEGER NOT NULL DEFAULT 0, delay_sec INTEGER NOT NULL DEFAULT 0", "notify_rules"},
      {"secret TEXT, data TEXT NOT NULL DEFAULT '{}')", "secret TEXT, data TEXT NOT NULL DEFAULT '{}', more TEXT)",
       "notify_smtp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema_problem(replaced(schema, c.from, c.to)),
              "Unsupported database layout (table \"" + c.table + "\" has an unexpected definition)");
  }
}

TEST(Schema, OtherObjectsAreRefused) {
  const std::string schema = fixture::schema_sql();
  EXPECT_EQ(schema_problem(schema + "CREATE INDEX extra ON reports (name);"),
            "Unsupported database layout (unexpected index object)");
  EXPECT_EQ(schema_problem(schema + "CREATE VIEW v AS SELECT 1;"),
            "Unsupported database layout (unexpected view object)");
  EXPECT_EQ(schema_problem(schema + "CREATE TRIGGER t AFTER INSERT ON meta BEGIN SELECT 1; END;"),
            "Unsupported database layout (unexpected trigger object)");
  // The name holds a control byte and a two-byte UTF-8 letter; the expected message shows neither,
  // only the printable ASCII rest "extrat".
  EXPECT_EQ(schema_problem(schema + "CREATE TABLE \"extra\x01\xC3\xA9t\" (x);"),
            "Unsupported database layout (unknown table \"extrat\")");
  // The engine's own tables and automatic indexes are not the project's.
  EXPECT_EQ(schema_problem(schema + "CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT, u TEXT UNIQUE);"),
            "Unsupported database layout (unknown table \"s\")");
}

TEST(Schema, EngineTablesAreIgnored) {
  // ANALYZE makes SQLite create its own sqlite_stat1 table. The whole load has to succeed here,
  // which schema_problem() alone would not show.
  auto r = load_project_database(fixture::project_image("ANALYZE;"));
  ASSERT_TRUE(r) << r.error().text() << " " << (r.error().problems().empty() ? "" : r.error().problems()[0].message);
}

TEST(Schema, FirstMissingTableIsNamed) {
  const std::string schema = fixture::schema_sql();
  // Dropping everything up to the first line break removes the meta table's statement.
  EXPECT_EQ(schema_problem(schema.substr(schema.find('\n') + 1)),
            "Unsupported database layout (table \"meta\" is missing)");
  // Cuts the schema from notify_rules to its end, yet the message names just that one table.
  EXPECT_EQ(schema_problem(schema.substr(0, schema.find("CREATE TABLE notify_rules"))),
            "Unsupported database layout (table \"notify_rules\" is missing)");
}

TEST(Schema, ExtraIndexFailsTheLoadWithOneProblem) {
  auto r = load_project_database(fixture::project_image("CREATE INDEX extra ON meta (value);"));
  ASSERT_FALSE(r);
  // Checks the complete error, both the summary with its count and the exact problem list, where
  // schema_problem() would return the message alone.
  EXPECT_EQ(r.error().text(), "Project is invalid (1 problem(s))");
  EXPECT_EQ(r.error().problems(),
            (std::vector<Problem>{{"schema", "Unsupported database layout (unexpected index object)"}}));
}

TEST(Schema, NormalizeWhitespace) {
  // Runs of white space shrink to one space, and vanish at both ends and beside commas and
  // brackets.
  EXPECT_EQ(normalize_sql_whitespace("  CREATE\tTABLE  t ( a ,\n b )  "), "CREATE TABLE t(a,b)");
  // U+2028 and U+0085 each become a plain space. The literals are split because "b" and "c" are
  // hex digits and would otherwise be read as part of the escape before them.
  EXPECT_EQ(normalize_sql_whitespace("a\xE2\x80\xA8" "b\xC2\x85" "c"), "a b c");
  // Every ASCII White_Space character, and letters beside multi-byte ones that are not white space.
  EXPECT_EQ(normalize_sql_whitespace("a\v\fb\r\nc\x1F" "d"), "a b c\x1F" "d");
  // U+200B is not white space, so it stays and keeps the space before it, while the no-break space
  // after the comma goes.
  EXPECT_EQ(normalize_sql_whitespace("\xC3\xA9 \xE2\x80\x8B,\xC2\xA0x"), "\xC3\xA9 \xE2\x80\x8B,x");
}

}  // namespace
}  // namespace kd::project
