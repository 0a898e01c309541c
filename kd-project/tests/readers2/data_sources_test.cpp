// The data source reader through whole loads: sources and secrets, queries, table definitions and limits.
#include "row_cases.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::messages_at;
using fixture::sql_text;
using fixture::test_id;

// The text fields are SQL fragments, quotes included, so a case can store NULL, a blob or a wrong
// type. The number n becomes the id and thereby the path under which problems are expected.
struct SourceRow {
  unsigned n = 1;
  std::string name = "'Orders DB'";
  std::string kind = "'postgres'";
  std::string enabled = "1";
  std::string props = "'{\"host\": \"db\"}'";
  std::string secret = "NULL";
  std::string data = "'{}'";
  int sort = 0;
};

std::string insert(const SourceRow& r) {
  return fmt::format(
      "INSERT INTO data_sources (id, name, kind, enabled, props, secret, sort_order, data) "
      "VALUES ('{}', {}, {}, {}, {}, {}, {}, {});",
      test_id("ds", r.n), r.name, r.kind, r.enabled, r.props, r.secret, r.sort, r.data);
}

// The default source is the id of source 1, but a query loads without that source being inserted.
// Here request is SQL NULL, meaning no request, which differs from the JSON text 'null'.
struct QueryRow {
  unsigned n = 1;
  std::string source = "'" + test_id("ds", 1) + "'";
  std::string name = "'Orders'";
  std::string enabled = "1";
  std::string result_type = "'rows'";
  std::string sql = "'SELECT 1'";
  std::string request = "NULL";
  std::string params = "'[]'";
  std::string allow_screens = "0";
  std::string permission = "NULL";
  std::string max_rows = "100";
  int sort = 0;
};

// Fields go into the statement unquoted, as they already are SQL. Only the id is quoted here,
// being built from n.
std::string insert(const QueryRow& r) {
  return fmt::format(
      "INSERT INTO data_source_queries (id, source_id, name, enabled, result_type, sql_text, request, params, "
      "allow_screens, permission_id, max_rows, sort_order) VALUES ('{}', {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});",
      test_id("dq", r.n), r.source, r.name, r.enabled, r.result_type, r.sql, r.request, r.params, r.allow_screens,
      r.permission, r.max_rows, r.sort);
}

// The one source id under which these tests expect tables to be kept. It equals test_id("ds", 1),
// and no row for it has to exist in data_sources.
const std::string db_source = "ds_00000000000000000000000001";
// One complete column definition; the two adjacent raw strings join into a single JSON object.
// Brackets are added where it is used, since the columns cell must hold an array.
const std::string a_column =
    R"({"default": {"kind": "uuid"}, "id": "dc_00000000000000000000000001", "name": "id", "type": "uuid",)"
    R"( "length": null, "precision": null, "scale": null, "notNull": true, "primaryKey": true, "autoIncrement": false})";

struct TableRow {
  unsigned n = 1;
  std::string source = "'" + db_source + "'";
  std::string name = "'orders'";
  std::string columns = sql_text("[" + a_column + "]");
  std::string data = "'{}'";
  int sort = 0;
};

std::string insert(const TableRow& r) {
  return fmt::format(
      "INSERT INTO data_source_tables (id, source_id, name, description, columns, sort_order, data) "
      "VALUES ('{}', {}, {}, 'All orders', {}, {}, {});",
      test_id("dt", r.n), r.source, r.name, r.columns, r.sort, r.data);
}

// These paths use the model's names, not the SQL table names: a row of data_source_queries is
// reported under dataSources.queries.
std::string source_path(unsigned n) { return "dataSources.sources." + test_id("ds", n); }
std::string query_path(unsigned n) { return "dataSources.queries." + test_id("dq", n); }
std::string table_path(unsigned n) { return "dataSources.tables." + test_id("dt", n); }

TEST(DataSources, MainPath) {
  // A stored secret is recognised by its "kds1:" prefix. The part after it is filler, which the
  // reader hands on unchanged.
  const std::string secret = "kds1:" + std::string(40, 'Q');
  SourceRow s;
  s.secret = sql_text(secret);
  QueryRow q;
  q.request = sql_text(R"({"path": "/x"})");
  q.params = sql_text(R"([{"name": "from", "type": "dateTime", "required": true, "defaultValue": ""}])");
  q.permission = sql_text(test_id("perm", 3));
  q.allow_screens = "1";
  q.result_type = "'execute'";
  // The three rows are linked by id: both the query and the table name source 1, which is the
  // default id of the SourceRow.
  auto r = load_rows(insert(s) + insert(q) + insert(TableRow{}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  const ProjectDataSources& d = r->dataSources;
  ASSERT_EQ(d.sources.size(), 1u);
  EXPECT_EQ(d.sources[0].name, "Orders DB");
  EXPECT_EQ(d.sources[0].kind, "postgres");
  EXPECT_TRUE(d.sources[0].enabled);
  ASSERT_TRUE(d.sources[0].secret);
  EXPECT_EQ(d.sources[0].secret->stored_text(), secret);
  ASSERT_NE(d.sources[0].props.find("host"), nullptr);
  ASSERT_EQ(d.queries.size(), 1u);
  const DataSourceQuery& query = d.queries[0];
  EXPECT_EQ(query.resultType, QueryResultType::execute);
  ASSERT_TRUE(query.request && query.request->is_object());
  ASSERT_EQ(query.params.size(), 1u);
  EXPECT_EQ(query.params[0].type, QueryParamType::dateTime);
  EXPECT_EQ(query.permissionId, test_id("perm", 3));
  EXPECT_TRUE(query.allowScreens);
  EXPECT_EQ(query.maxRows, 100u);
  ASSERT_EQ(d.tables.size(), 1u);
  EXPECT_EQ(d.tables[0].name, "orders");
  // The row's own columns are merged into the table definition under camelCase keys, so source_id,
  // description and sort_order are looked up there and not as fields of the table.
  EXPECT_EQ(d.tables[0].definition.find("sourceId")->as_string(), db_source);
  EXPECT_EQ(d.tables[0].definition.find("description")->as_string(), "All orders");
  EXPECT_EQ(d.tables[0].definition.find("sortOrder")->as_int(), 0);
}

TEST(DataSources, DroppedSources) {
  using fixture::with;
  // The first case is the accepted one: the bare prefix with nothing after it is enough for a
  // secret. Without the colon, in capitals or stored as a blob it is refused. The long one has 5 +
  // 16,596 = 16,601 characters, one over the limit. The remaining cases break one other cell each,
  // including a name with a leading space and a kind of 65 characters.
  const SourceRow cases[] = {
      with<SourceRow>([](SourceRow& s) { s.secret = "'kds1:'"; }),
      with<SourceRow>([](SourceRow& s) { s.secret = "'kds1'"; }),
      with<SourceRow>([](SourceRow& s) { s.secret = sql_text("kds1:" + std::string(16'596, 'x')); }),
      with<SourceRow>([](SourceRow& s) { s.secret = sql_text("KDS1:abc"); }),
      with<SourceRow>([](SourceRow& s) { s.secret = "X'6b6473313a'"; }),
      with<SourceRow>([](SourceRow& s) { s.enabled = "2"; }),
      with<SourceRow>([](SourceRow& s) { s.name = "' Orders'"; }),
      with<SourceRow>([](SourceRow& s) { s.kind = "'post-gres'"; }),
      with<SourceRow>([](SourceRow& s) { s.kind = sql_text(std::string(65, 'k')); }),
      with<SourceRow>([](SourceRow& s) { s.kind = "''"; }),
  };
  // Matched to the cases by index, so a case inserted or moved above needs the same change here.
  const bool accepted[] = {true, false, false, false, false, false, false, false, false, false};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = load_rows(insert(cases[i]));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(r->dataSources.sources.size(), accepted[i] ? 1u : 0u) << i;
    // Messages are picked by the path of the source, so this check covers the warnings at that
    // path and not the whole list.
    EXPECT_EQ(messages_at(r->warnings, source_path(1)),
              accepted[i] ? std::vector<std::string>{}
                          : std::vector<std::string>{"Invalid data source; its queries do not run"})
        << i;
  }
  // The longest secret is kept byte for byte.
  SourceRow longest;
  // 5 + 16,595 = 16,600 characters, the greatest length that is kept.
  longest.secret = sql_text("kds1:" + std::string(16'595, 'x'));
  auto r = load_rows(insert(longest));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->dataSources.sources.size(), 1u);
  EXPECT_EQ(r->dataSources.sources[0].secret->stored_text().size(), 16'600u);
}

TEST(ProtectedSecret, NeverShown) {
  auto secret = ProtectedSecret::from_stored("kds1:do-not-show");
  ASSERT_TRUE(secret);
  std::ostringstream shown;
  // Streaming a secret prints a fixed placeholder, so a log line or a test message does not reveal
  // it. Code that needs the real text has to ask for stored_text().
  shown << *secret;
  EXPECT_EQ(shown.str(), "<protected secret>");
  // Text without the full prefix gives an empty result, not a secret with empty content, so
  // callers must test the result before using it.
  EXPECT_FALSE(ProtectedSecret::from_stored("kds1"));
  EXPECT_FALSE(ProtectedSecret::from_stored(""));
}

TEST(DataSources, JsonColumnsFailTheLoad) {
  struct Case {
    std::string rows;
    std::vector<Problem> errors;
  };
  // Broken JSON in these columns fails the whole load, unlike a bad value in an ordinary cell,
  // which drops its row with a warning. Props and data must moreover be objects: an array is valid
  // JSON and still an error.
  SourceRow props_array;
  props_array.props = "'[]'";
  SourceRow data_array;
  data_array.data = "'[1]'";
  QueryRow bad_request;
  bad_request.request = "'{'";
  TableRow bad_columns;
  bad_columns.columns = "'nope'";
  // Two bad cells in one row show that reading goes on after the first error: both are reported,
  // in the order request, params. A blob gets "Expected JSON text" because its type is checked
  // before its content.
  QueryRow bad_request_and_params;
  bad_request_and_params.request = "X'7B7D'";
  bad_request_and_params.params = "'[1,'";
  TableRow bad_columns_and_data;
  bad_columns_and_data.columns = "X'5B5D'";
  bad_columns_and_data.data = "'\"x\"'";
  const Case cases[] = {
      {insert(props_array), {{source_path(1) + ".props", "Record data must be a JSON object"}}},
      {insert(data_array), {{source_path(1) + ".data", "Record data must be a JSON object"}}},
      {insert(bad_request), {{query_path(1) + ".request", "Invalid JSON"}}},
      {insert(bad_columns), {{table_path(1) + ".columns", "Invalid JSON"}}},
      {insert(bad_request_and_params),
       {{query_path(1) + ".request", "Expected JSON text"}, {query_path(1) + ".params", "Invalid JSON"}}},
      {insert(bad_columns_and_data),
       {{table_path(1) + ".columns", "Expected JSON text"}, {table_path(1) + ".data", "Record data must be a JSON object"}}},
  };
  for (const Case& c : cases) {
    auto r = load_rows(c.rows);
    ASSERT_FALSE(r) << c.rows;
    // The full list is compared, so an extra error or another order fails the case as well.
    EXPECT_EQ(r.error().problems(), c.errors) << c.rows;
  }
}

TEST(DataSources, DroppedQueries) {
  using fixture::with;
  // Builds 33 well-formed parameters named p0 to p32. The names differ, so their number is the one
  // thing wrong with the list.
  std::string params33 = "[";
  for (int i = 0; i < 33; ++i) {
    params33 += fmt::format(R"({}{{"name": "p{}", "type": "string", "required": false, "defaultValue": ""}})",
                            i ? "," : "", i);
  }
  params33 += "]";
  // Each case breaks one cell. The row limit must lie between 0 and 1,000,000, and the SQL text is
  // one character longer than the 65,536 allowed. Params of '{}' is valid JSON of the wrong shape,
  // so it drops the query and does not fail the load.
  const QueryRow cases[] = {
      with<QueryRow>([&](QueryRow& q) { q.params = sql_text(params33); }),
      with<QueryRow>([](QueryRow& q) { q.params = "'{}'"; }),
      with<QueryRow>([](QueryRow& q) { q.max_rows = "-1"; }),
      with<QueryRow>([](QueryRow& q) { q.max_rows = "1000001"; }),
      with<QueryRow>([](QueryRow& q) { q.result_type = "'Rows'"; }),
      with<QueryRow>([](QueryRow& q) { q.name = "'1orders'"; }),
      with<QueryRow>([](QueryRow& q) { q.source = "'ds_x'"; }),
      with<QueryRow>([](QueryRow& q) { q.permission = "'perm_'"; }),
      with<QueryRow>([](QueryRow& q) { q.allow_screens = "2"; }),
      with<QueryRow>([](QueryRow& q) { q.sql = sql_text(std::string(65'537, 's')); }),
  };
  for (const QueryRow& q : cases) {
    auto r = load_rows(insert(q));
    // The message is cut to 300 characters because one case carries more than 65,000 characters of
    // SQL.
    ASSERT_TRUE(r) << insert(q).substr(0, 300) << ": " << r.error().text();
    EXPECT_TRUE(r->dataSources.queries.empty());
    EXPECT_EQ(r->warnings, (std::vector<Problem>{{query_path(1), "Invalid query; it cannot be called"}}));
  }
}

TEST(DataSources, QueryEdgesThatLoad) {
  // The three queries need different names, or the later ones would be dropped as duplicates. This
  // one keeps the default name and a row limit of 0, the lowest accepted.
  QueryRow zero;
  zero.max_rows = "0";
  QueryRow top;
  top.n = 2, top.name = "'top'", top.max_rows = "1000000", top.request = "'null'";
  // The length limit counts characters, not bytes: "é" takes two bytes in UTF-8, so a byte count
  // would refuse this text.
  top.sql = sql_text(std::string(65'535, 's') + "é");  // 65,536 characters in 65,537 bytes
  QueryRow empty_sql;
  empty_sql.n = 3, empty_sql.name = "'e'", empty_sql.sql = "''";
  // A query of an absent source is kept.
  empty_sql.source = sql_text(test_id("ds", 9));
  auto r = load_rows(insert(zero) + insert(top) + insert(empty_sql));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->dataSources.queries.size(), 3u);
  // SQL NULL leaves the request empty, while the JSON text 'null' in the next query gives a
  // request that is present and holds a null value. Code that reads it must tell the two apart.
  EXPECT_FALSE(r->dataSources.queries[0].request);
  ASSERT_TRUE(r->dataSources.queries[1].request);
  EXPECT_TRUE(r->dataSources.queries[1].request->is_null());
}

// Names are compared without regard to case and a name is taken only by a query that is kept.
// Query 1 takes "Orders", so query 3, "orders", is a duplicate. Query 2 is invalid because of
// enabled = 7 and leaves "Parts" free, so query 4, "PARTS", is kept.
TEST(DataSources, DuplicateQueryNames) {
  QueryRow first;
  first.n = 1, first.name = "'Orders'";
  QueryRow invalid;
  invalid.n = 2, invalid.name = "'Parts'", invalid.enabled = "7";
  QueryRow second;
  second.n = 3, second.name = "'orders'";
  QueryRow parts;
  parts.n = 4, parts.name = "'PARTS'";
  auto r = load_rows(insert(first) + insert(invalid) + insert(second) + insert(parts));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{query_path(2), "Invalid query; it cannot be called"},
                                               {query_path(3), "Duplicate query name; it cannot be called"}}));
  ASSERT_EQ(r->dataSources.queries.size(), 2u);
  EXPECT_EQ(r->dataSources.queries[1].name, "PARTS");
}

TEST(DataSources, DroppedTables) {
  using fixture::with;
  // The first case names another source that does exist, and the table is still dropped. Columns
  // of '[]' and '{}' are valid JSON, so they cost just the table; text that is not JSON at all, as
  // in the test of the JSON columns, fails the load.
  const TableRow cases[] = {
      with<TableRow>([](TableRow& t) { t.source = sql_text(test_id("ds", 2)); }),
      with<TableRow>([](TableRow& t) { t.name = "'1orders'"; }),
      with<TableRow>([](TableRow& t) { t.columns = "'[]'"; }),
      with<TableRow>([](TableRow& t) { t.columns = "'{}'"; }),
      with<TableRow>([](TableRow& t) { t.name = "X'00'"; }),
  };
  SourceRow valid_source;  // the ordinary source of the first case is valid
  valid_source.n = 2;
  for (const TableRow& t : cases) {
    // The source is inserted with every case, so in the first one the refusal cannot come from a
    // missing source row.
    auto r = load_rows(insert(valid_source) + insert(t));
    ASSERT_TRUE(r) << insert(t) << ": " << r.error().text();
    EXPECT_TRUE(r->dataSources.tables.empty()) << insert(t);
    EXPECT_EQ(r->warnings, (std::vector<Problem>{{table_path(1), "Invalid table; it is not synchronized"}}));
  }
}

using fixture::generated_rows;

// The generated ids are padded to 26 digits like those of test_id, so a row can be looked up by
// its number. The sort order equals i, which settles which rows fall beyond a limit.
std::string many_sources(unsigned count) {
  return generated_rows("data_sources", count, "id, name, kind, sort_order",
              "'ds_' || printf('%026d', i), 'Source ' || i, 'rest', i");
}
// Query i names source i, so most of 5000 queries point to sources that are absent. They are kept
// without a warning, which lets the query limit be tested on its own.
std::string many_queries(unsigned count) {
  return generated_rows("data_source_queries", count, "id, source_id, name, result_type, max_rows, sort_order",
              "'dq_' || printf('%026d', i), 'ds_' || printf('%026d', i), 'q' || i, 'rows', 0, i");
}
// All tables belong to db_source and repeat the same column id. Neither leads to a warning, as
// only the table names and ids have to differ here.
std::string many_tables(unsigned count) {
  return generated_rows("data_source_tables", count, "id, source_id, name, columns, sort_order",
              fmt::format("'dt_' || printf('%026d', i), '{}', 't' || i, {}, i", db_source,
                          sql_text("[" + a_column + "]")));
}

TEST(DataSources, RowLimits) {
  struct Case {
    std::string rows;
    std::size_t sources, queries, tables;
    std::vector<Problem> warnings;
  };
  // The first case fills all three limits at once and expects no warning, so the limits do not
  // share a common count. The others exceed one limit by a single row. Too many sources or queries
  // are reported at dataSources, but too many tables at dataSources.tables.
  const Case cases[] = {
      {many_sources(256) + many_queries(5000) + many_tables(500), 256, 5000, 500, {}},
      {many_sources(257), 256, 0, 0, {{"dataSources", "Too many data sources; the rest are ignored"}}},
      {many_queries(5001), 0, 5000, 0, {{"dataSources", "Too many queries; the rest are ignored"}}},
      {many_tables(501), 0, 0, 500, {{"dataSources.tables", "Too many tables; the rest are not synchronized"}}},
  };
  for (const Case& c : cases) {
    auto r = load_rows(c.rows);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->dataSources.sources.size(), c.sources);
    EXPECT_EQ(r->dataSources.queries.size(), c.queries);
    EXPECT_EQ(r->dataSources.tables.size(), c.tables);
    EXPECT_EQ(r->warnings, c.warnings);
  }
  // The rows kept are the first in sort order.
  auto r = load_rows(many_sources(257));
  ASSERT_TRUE(r);
  // Rows 1 to 257 are sorted by i, so 257 is the one left out and 256 is the last kept.
  EXPECT_EQ(r->dataSources.sources.back().id, test_id("ds", 256));
}

}  // namespace
}  // namespace kd::project
