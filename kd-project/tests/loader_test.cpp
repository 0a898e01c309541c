// Loading project database images: version, integrity, WAL images, problems, limited queries and the JSON budget.
#include "kd/project/json_column.hpp"
#include "kd/project/loader.hpp"

#include "project_fixture.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <string>

namespace kd::project {
namespace {

using fixture::Bytes;

std::string load_text(const Bytes& image) {
  auto r = load_project_database(image);
  return r ? "(loaded)" : r.error().text();
}

TEST(Loader, MinimalProjectLoadsWithoutProblems) {
  auto r = load_project_database(fixture::project_image(
      "INSERT INTO screens (id, name, sort_order, width, height) VALUES ('a', 'A', 0, 1, 1), ('b', 'B', 1, 1, 1);"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->meta.project_uuid, fixture::test_project_uuid);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->screenCount, 2u);
}

TEST(Loader, SchemaVersionDecidesFirst) {
  auto with_version = [](int v) {
    return fixture::build_image(fmt::format("PRAGMA user_version = {};\n{}", v, fixture::schema_sql()));
  };
  EXPECT_EQ(load_text(with_version(19)),
            "Project uses an older format (schema 19); open and save it in Kelvando Studio");
  EXPECT_EQ(load_text(with_version(1)), "Project uses an older format (schema 1); open and save it in Kelvando Studio");
  EXPECT_EQ(load_text(with_version(21)),
            "Project was saved by a newer version of Kelvando Studio; update Kelvando Runtime");
  for (int v : {0, -3}) {
    auto r = load_project_database(with_version(v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().problems(), (std::vector<Problem>{{"schema", "Project schema version is invalid"}}));
  }
}

TEST(Loader, DatabaseWithoutRowsLacksTheProjectId) {
  auto r = load_project_database(fixture::build_image("PRAGMA user_version = 20;\n" + fixture::schema_sql()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().problems(),
            (std::vector<Problem>{{"meta.project_uuid", "Project id (meta.project_uuid) is missing or invalid"}}));
  EXPECT_EQ(r.error().text(), "Project is invalid (1 problem(s))");
}

TEST(Loader, WhatTheEngineRefusesIsDamaged) {
  EXPECT_EQ(load_text({}), "Project database is damaged");
  EXPECT_EQ(load_text(Bytes(4096, 0x41)), "Project database is damaged");
  Bytes truncated = fixture::project_image();
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(load_text(truncated), "Project database is damaged");
}

TEST(Loader, FailedIntegrityCheckIsDamaged) {
  // Many rows in one table, then a page in the middle of its tree overwritten.
  Bytes image = fixture::project_image(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO screens (id, name, sort_order, width, height) SELECT 'scr' || i, 'S' || i, i, 1, 1 FROM n;");
  ASSERT_TRUE(load_project_database(image));
  const std::size_t page = 4096;
  const std::size_t victim = (image.size() / page) * 3 / 4;
  for (std::size_t i = 8; i < 200; ++i) image[victim * page + i] = 0xEE;
  EXPECT_EQ(load_text(image), "Project database is damaged");
}

// The integrity check decides before anything the readers find, also when the damage lies in a table that no
// reader reads and the readers find problems elsewhere, and when it lies in a table they do read.
TEST(Loader, FailedIntegrityCheckComesBeforeTheReadersProblems) {
  const std::string invalid_meta = "INSERT INTO meta VALUES ('note', printf('%.*c', 4097, 'x'));";
  struct Case {
    const char* what;
    std::string rows;
    std::string load_undamaged;
    std::size_t least_bytes = 0;  // of the image
  };
  const Case cases[] = {
      {"folders, read by no reader",
       invalid_meta + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                      "INSERT INTO comm_folders (id, device_id, name, sort_order) "
                      "SELECT 'fd' || i, 'dv', printf('%.*c', 60, 'f'), i FROM n;",
       "Project is invalid (1 problem(s))"},
      {"tags, read by a reader",
       invalid_meta + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                      "INSERT INTO comm_tags (id, device_id, name, data_type, access, sort_order) "
                      "SELECT 'tg' || i, 'internals', 'T' || i, 'REAL', 'read', i FROM n;",
       "Project is invalid (3001 problem(s))"},
      // Over 4 MiB, so that the check runs on a connection and a thread of its own beside the readers.
      {"folders of a large image",
       invalid_meta + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                      "INSERT INTO comm_folders (id, device_id, name, sort_order) "
                      "SELECT 'fd' || i, 'dv', printf('%.*c', 100, 'f'), i FROM n;",
       "Project is invalid (1 problem(s))", std::size_t{4} << 20},
  };
  for (const Case& c : cases) {
    Bytes image = fixture::project_image(c.rows);
    EXPECT_GE(image.size(), c.least_bytes) << c.what;
    EXPECT_EQ(load_text(image), c.load_undamaged) << c.what;
    // The rows came last, so the pages before the last lie in their table's tree.
    const std::size_t page = 4096;
    const std::size_t victim = image.size() / page - 2;
    for (std::size_t i = 8; i < 200; ++i) image[victim * page + i] = 0xEE;
    EXPECT_EQ(load_text(image), "Project database is damaged") << c.what;
  }
}

TEST(Loader, ImageInWalModeIsRead) {
  Bytes image = fixture::project_image();
  image[18] = 2;
  image[19] = 2;
  auto r = load_project_database(image);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->meta.project_uuid, fixture::test_project_uuid);
}

TEST(Loader, ErrorsOfSeveralTablesAreListedTogether) {
  auto r = load_project_database(fixture::project_image(
      "INSERT INTO meta VALUES ('note', printf('%.*c', 4097, 'x'));"
      "INSERT INTO settings VALUES ('passwordMinLength', '3');"
      "INSERT INTO settings VALUES ('runtimeAdminUserName', '\"-admin\"');"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Project is invalid (3 problem(s))");
  EXPECT_EQ(r.error().problems(), (std::vector<Problem>{{"meta.note", "Invalid meta row"},
                                                        {"settings.passwordMinLength", "Invalid value"},
                                                        {"settings.runtimeAdminUserName", "Invalid value"}}));
}

class Query : public ::testing::Test {
 protected:
  sqlite3* db = nullptr;
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (a, b);"
                           "INSERT INTO t VALUES (NULL, 1), (2.5, 'text'), (X'00', CAST(X'FF41' AS TEXT));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db); }
};

TEST_F(Query, LimitDetectsMoreRows) {
  auto exact = query_rows_limited(db, "SELECT a, b FROM t", 2, 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->rows.size(), 3u);
  EXPECT_FALSE(exact->more);
  auto over = query_rows_limited(db, "SELECT a, b FROM t", 2, 2);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->rows.size(), 2u);
  EXPECT_TRUE(over->more);
}

TEST_F(Query, CellsKeepTheirKinds) {
  auto r = query_rows_limited(db, "SELECT a, b FROM t", 2, 10);
  ASSERT_TRUE(r);
  std::vector<std::string> kinds;
  for (const Row& row : r->rows) {
    for (const CellValue& c : row) kinds.emplace_back(c.kind_name());
  }
  // A blob and a text that is not UTF-8 are both invalid.
  EXPECT_EQ(kinds, (std::vector<std::string>{"null", "integer", "real", "text", "invalid", "invalid"}));
}

// Thousands of rows of seven cells, far more than one block of cells holds and not a whole number of rows per
// block: each row reads back whole and in order, with texts of many lengths, some with a text block of their own.
TEST(QueryManyRows, RowsAcrossCellBlocksKeepTheirCells) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closed(db, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t (a, b, c, d, e, f, g);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                         "INSERT INTO t SELECT i, 't' || i, substr(printf('%.*c', 300, 'x'), 1, i % 300), "
                         "i * 0.5, NULL, "
                         "CASE WHEN i % 1000 = 0 THEN printf('%.*c', 70000, 'y') ELSE '' END, -i FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto r = query_rows_limited(db, "SELECT a, b, c, d, e, f, g FROM t", 7, 5000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 5000u);
  for (std::size_t i = 0; i < r->rows.size(); ++i) {
    const Row& row = r->rows[i];
    const auto n = static_cast<std::int64_t>(i + 1);
    ASSERT_EQ(row.size(), 7u);
    ASSERT_EQ(row[0].as_integer(), n);
    ASSERT_EQ(*row[1].as_text(), "t" + std::to_string(n));
    ASSERT_EQ(*row[2].as_text(), std::string(static_cast<std::size_t>(n % 300), 'x'));
    ASSERT_EQ(row[3].as_real(), static_cast<double>(n) * 0.5);
    ASSERT_TRUE(row[4].is_null());
    ASSERT_EQ(row[5].as_text()->size(), n % 1000 == 0 ? 70000u : 0u);
    ASSERT_EQ(row[6].as_integer(), -n);
  }
}

TEST_F(Query, RefusesParametersAndMissingColumns) {
  EXPECT_FALSE(query_rows_limited(db, "SELECT a FROM t WHERE a = ?", 1, 10));
  EXPECT_FALSE(query_rows_limited(db, "SELECT a FROM t", 2, 10));
  EXPECT_FALSE(query_rows_limited(db, "SELECT nothing FROM nowhere", 1, 10));
}

// Rows in the order of "ORDER BY sort_order, id" whether they are sorted after the scan or by the engine: each
// table's rows are compared with the engine's own order, and the row limit takes the first rows of that order.
// The keys are asked for with the columns, or not.
TEST(QueryInOrder, SameRowsAndOrderAsTheEngine) {
  struct Case {
    std::string rows;  // VALUES of (sort_order, id, v)
    std::size_t max;
  } cases[] = {
      {"(3, 'c', 1), (1, 'b', 2), (1, 'a', 3), (-5, 'z', 4), (2, 'B', 5)", 10},  // integers, then bytewise ids
      {"(0, '\xC3\xA9', 1), (0, 'e', 2), (0, 'E', 3), (0, 'ee', 4), (0, '', 5)", 10},
      {"(1, 'a', 1), (9223372036854775807, 'm', 2), (-9223372036854775808, 'n', 3)", 10},
      {"(2, 'a', 1), (1, 'b', 2), (3, 'c', 3)", 2},                          // more rows than the limit
      {"(2, 'a', 1), ('x', 'b', 2), (1.5, 'c', 3), (NULL, 'd', 4)", 10},     // sort orders of other kinds
      {"(1, 'a', 1), (1, 'a', 2), (0, 'b', 3)", 10},                         // the same keys twice
      {"(1, X'61', 1), (1, NULL, 2), (0, 'b', 3), (0, 7, 4)", 10},           // ids of other kinds
      {"", 10},
      {"(-1, 'z', 1), (1, 'a', 2), (1, 'b', 3), (2, '', 4)", 10},            // stored in order already
      {"(1, 'a', 1), (1, 'b', 2), (1, 'b', 3)", 10},                         // in order but for the same keys
      {"(1, 'a', 1), (2, 'a', 2), (3, 'a', 3), (0, 'a', 4)", 10},            // in order but for the last
      {"(5, 'a', 1)", 10},
  };
  const struct {
    const char* select;
    std::size_t columns;
    std::size_t v;   // the places of v and id in a row
    std::size_t id;
  } selects[] = {{"SELECT v, id FROM t", 2, 0, 1}, {"SELECT id, v, sort_order FROM t", 3, 1, 0}};
  for (const auto& c : cases) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string sql = "CREATE TABLE t (sort_order, id, v);";
    if (!c.rows.empty()) sql += "INSERT INTO t VALUES " + c.rows + ";";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    for (const auto& s : selects) {
      auto sorted = query_rows_in_order(db, s.select, s.columns, c.max);
      auto engine = query_rows_limited(db, std::string(s.select) + " ORDER BY sort_order, id", s.columns, c.max);
      ASSERT_TRUE(sorted && engine) << c.rows << " " << s.select;
      EXPECT_EQ(sorted->more, engine->more) << c.rows << " " << s.select;
      ASSERT_EQ(sorted->rows.size(), engine->rows.size()) << c.rows << " " << s.select;
      for (std::size_t i = 0; i < sorted->rows.size(); ++i) {
        EXPECT_EQ(sorted->rows[i].size(), s.columns);
        EXPECT_EQ(sorted->rows[i][s.v].as_integer(), engine->rows[i][s.v].as_integer())
            << c.rows << " " << s.select << " row " << i;
        EXPECT_EQ(sorted->rows[i][s.id].kind(), engine->rows[i][s.id].kind()) << c.rows << " " << s.select << " row " << i;
      }
    }
    sqlite3_close(db);
  }
  EXPECT_FALSE(query_rows_in_order(nullptr, "DELETE FROM t", 1, 10));
}

// The same for "ORDER BY +id" with a WHERE: text ids sorted after the scan, any others by the engine.
TEST(QueryInOrder, SameRowsAndOrderAsTheEngineById) {
  struct Case {
    std::string rows;  // VALUES of (id, v, keep)
    std::size_t max;
  } cases[] = {
      {"('c', 1, 1), ('b', 2, 1), ('x', 9, 0), ('B', 3, 1), ('\xC3\xA9', 4, 1), ('', 5, 1), ('bb', 6, 1)", 10},
      {"('c', 1, 1), ('b', 2, 1), ('a', 3, 1)", 2},                    // more rows than the limit
      {"('c', 1, 1), (NULL, 2, 1), (X'61', 3, 1), (7, 4, 1), ('a', 5, 1)", 10},  // ids of other kinds
      {"('a', 1, 1), ('a', 2, 1), ('b', 3, 0)", 10},                   // the same id twice
      {"('a', 1, 0)", 10},
  };
  for (const auto& c : cases) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE t (id, v, keep); INSERT INTO t VALUES " + c.rows + ";";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    auto sorted = query_rows_in_id_order(db, "SELECT id, v FROM t WHERE keep = 1", 2, c.max);
    auto engine = query_rows_limited(db, "SELECT id, v FROM t WHERE keep = 1 ORDER BY +id", 2, c.max);
    ASSERT_TRUE(sorted && engine) << c.rows;
    EXPECT_EQ(sorted->more, engine->more) << c.rows;
    ASSERT_EQ(sorted->rows.size(), engine->rows.size()) << c.rows;
    for (std::size_t i = 0; i < sorted->rows.size(); ++i) {
      EXPECT_EQ(sorted->rows[i].size(), 2u);
      EXPECT_EQ(sorted->rows[i][1].as_integer(), engine->rows[i][1].as_integer()) << c.rows << " row " << i;
      EXPECT_EQ(sorted->rows[i][0].kind(), engine->rows[i][0].kind()) << c.rows << " row " << i;
    }
    sqlite3_close(db);
  }
  EXPECT_FALSE(query_rows_in_id_order(nullptr, "SELECT v FROM t", 1, 10));
}

TEST(Paths, PrintablePrefixAndRowPaths) {
  EXPECT_EQ(printable_ascii_prefix("a\tb\xC3\xA9" "c~"), "abc~");
  EXPECT_EQ(printable_ascii_prefix(std::string(100, 'k')), std::string(64, 'k'));
  EXPECT_EQ(row_path("comm.devices", CellValue::null()), "comm.devices.#null");
  EXPECT_EQ(row_path("comm.devices", CellValue::text("dev\n1")), "comm.devices.dev1");
  EXPECT_EQ(field_path("comm.devices.dev1", "name"), "comm.devices.dev1.name");
}

TEST(JsonColumn, ProblemsAndBudget) {
  Diagnostics d;
  JsonBudget budget;
  EXPECT_TRUE(parse_json_column(CellValue::text(R"({"a": [1, 2]})"), 100, "p", d, budget));
  EXPECT_EQ(budget.bytes, 13u);
  EXPECT_EQ(budget.tokens, 4u);  // 1 + "{" + "[" + ","
  EXPECT_FALSE(parse_json_column(CellValue::integer(1), 100, "p.i", d, budget));
  EXPECT_FALSE(parse_json_column(CellValue::text(std::string(101, ' ')), 100, "p.big", d, budget));
  // The strict reader: duplicate keys and nesting beyond 128 are invalid.
  EXPECT_FALSE(parse_json_column(CellValue::text(R"({"a": 1, "a": 2})"), 100, "p.dup", d, budget));
  EXPECT_FALSE(parse_json_column(CellValue::text(std::string(129, '[') + std::string(129, ']')), 1000, "p.deep", d,
                                 budget));
  EXPECT_EQ(d.errors, (std::vector<Problem>{{"p.i", "Expected JSON text"},
                                            {"p.big", "Value exceeds 100 bytes"},
                                            {"p.dup", "Invalid JSON"},
                                            {"p.deep", "Invalid JSON"}}));
  EXPECT_TRUE(d.warnings.empty());
}

TEST(JsonColumn, TotalLimitStaysExceeded) {
  Diagnostics d;
  JsonBudget budget{json_budget_max_bytes - 5, 0};
  EXPECT_TRUE(parse_json_column(CellValue::text("[1,2]"), 100, "a", d, budget));
  EXPECT_FALSE(parse_json_column(CellValue::text("1"), 100, "b", d, budget));
  EXPECT_FALSE(parse_json_column(CellValue::text("2"), 100, "c", d, budget));
  // "{}" is accepted whatever the totals, and costs 2 bytes and 1 token.
  const auto before = budget;
  EXPECT_TRUE(parse_json_column(CellValue::text("{}"), 100, "d", d, budget));
  EXPECT_EQ(budget.bytes, before.bytes + 2);
  EXPECT_EQ(budget.tokens, before.tokens + 1);
  EXPECT_EQ(d.errors, (std::vector<Problem>{{"b", "Project data exceeds the total size limit"},
                                            {"c", "Project data exceeds the total size limit"}}));

  Diagnostics w;
  JsonBudget tokens{0, json_budget_max_tokens};
  EXPECT_FALSE(parse_json_value_field(CellValue::text("[]"), "t", w, tokens));
  EXPECT_FALSE(parse_json_value_field(CellValue::text(std::string(65537, ' ')), "big", w, tokens));
  EXPECT_FALSE(parse_json_value_field(CellValue::null(), "n", w, tokens));
  EXPECT_EQ(w.warnings, (std::vector<Problem>{{"t", "Project data exceeds the total size limit"},
                                              {"big", "Value is too large"},
                                              {"n", "Expected JSON text"}}));
  EXPECT_TRUE(w.errors.empty());
}

}  // namespace
}  // namespace kd::project
