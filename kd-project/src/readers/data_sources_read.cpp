// The reader of `data_sources`, `data_source_queries` and `data_source_tables`: sources with their protected
// secrets, named queries with their parameters, and the definitions of the project database's tables.
#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"
#include "readers/text_rules.hpp"
#include "readers/reader_list.hpp"

#include <unordered_set>

namespace kd::project {

namespace {

// Loads three tables into one ProjectDataSources, one after the other, each through its own row
// reader. A row that breaks a rule costs a warning and is skipped, so one bad source, query or
// table does not stop the others from loading. The small cell functions turn a cell into a typed
// value or nothing, and the row readers collect all of these results before deciding on the row.
// Where NULL is a legal value, the cell function returns a nested optional: the outer layer says
// whether the cell was accepted, the inner one whether it holds anything.
constexpr std::string_view sources_sql =
    "SELECT id, name, kind, enabled, props, secret, data FROM data_sources";
constexpr std::string_view queries_sql =
    "SELECT id, source_id, name, enabled, result_type, sql_text, request, params, allow_screens, permission_id, "
    "max_rows FROM data_source_queries";
constexpr std::string_view tables_sql =
    "SELECT id, source_id, name, description, columns, sort_order, data FROM data_source_tables";
constexpr std::size_t max_sources = 256;
constexpr std::size_t max_queries = 5'000;
constexpr std::size_t max_tables = 500;
constexpr std::size_t max_kind_bytes = 64;
constexpr std::size_t max_sql_characters = 65'536;
constexpr std::size_t max_request_bytes = 262'144;
constexpr std::size_t max_params_bytes = 262'144;
constexpr std::size_t max_query_params = 32;
constexpr std::int64_t max_query_rows = 1'000'000;
constexpr std::size_t max_columns_bytes = 4'194'304;

// NULL is no secret; a text must be a protected secret. The outer nothing means the cell is refused.
std::optional<std::optional<ProtectedSecret>> secret_cell(const CellValue& cell) {
  // The inner type is spelled out because a plain std::nullopt would empty the outer optional, and
  // a source without a secret would then be refused like one with a bad secret.
  if (cell.is_null()) return std::optional<ProtectedSecret>();
  const CellText* text = cell.as_text();
  if (text == nullptr) return std::nullopt;
  auto secret = ProtectedSecret::from_stored(*text);
  if (!secret) return std::nullopt;
  return std::optional<ProtectedSecret>(std::move(*secret));
}

// The match is exact and case-sensitive: "rows" is accepted, "Rows" is not.
std::optional<QueryResultType> result_type_cell(const CellValue& cell) {
  const CellText* text = cell.as_text();
  if (text == nullptr) return std::nullopt;
  if (*text == "rows") return QueryResultType::rows;
  if (*text == "value") return QueryResultType::value;
  if (*text == "execute") return QueryResultType::execute;
  return std::nullopt;
}

void read_sources(ReaderContext& ctx, const LimitedRows& rows, std::vector<DataSource>& out) {
  if (rows.more) ctx.diagnostics.warning("dataSources", "Too many data sources; the rest are ignored");
  for (const Row& row : rows.rows) {
    const std::string path = row_path("dataSources.sources", row[0]);
    const bool id_ok = is_prefixed_ulid_cell(row[0], "ds");
    const CellText* name = row[1].as_text();
    const bool name_ok = name != nullptr && is_valid_display_name(*name);
    const bool kind_ok = is_ascii_word(row[2].as_text(), max_kind_bytes);
    const auto enabled = flag_cell(row[3]);
    // The JSON columns are parsed before the row is judged, so their problems are reported even
    // when the id or name is already wrong.
    auto props = parse_object_column(ctx, row[4], record_json_max_bytes, field_path(path, "props"));
    auto secret = secret_cell(row[5]);
    // The data column is checked for the load's sake; it does not decide whether the source is kept.
    (void)parse_object_column(ctx, row[6], record_json_max_bytes, field_path(path, "data"));
    // `!enabled` asks whether the flag could be read, not whether it is set: a source that is
    // switched off holds false and is kept. The same goes for `!secret`, which is false for a NULL
    // cell.
    if (!id_ok || !name_ok || !kind_ok || !enabled || !props || !secret) {
      ctx.diagnostics.warning(path, "Invalid data source; its queries do not run");
      continue;
    }
    out.push_back(DataSource{row[0].take_text(), std::string(*name), row[2].take_text(), *enabled, std::move(*props),
                             std::move(*secret)});
  }
}

// NULL is no request; anything else must parse. The outer nothing means the cell is refused.
std::optional<std::optional<json::Value>> request_cell(ReaderContext& ctx, const CellValue& cell,
                                                       const RowPath& path) {
  // As in secret_cell, the typed empty value means "accepted, no request", while std::nullopt
  // below refuses the query.
  if (cell.is_null()) return std::optional<json::Value>();
  auto value = parse_json_column_at(ctx, cell, max_request_bytes, path, "request");
  if (!value) return std::nullopt;
  return std::optional<json::Value>(std::move(*value));
}

std::optional<std::vector<QueryParam>> params_cell(ReaderContext& ctx, const CellValue& cell, const RowPath& path) {
  auto value = parse_json_column_at(ctx, cell, max_params_bytes, path, "params");
  // The array test must precede as_array(), and the count is limited before the parameters are
  // parsed: 32 entries go on, 33 refuse the query.
  if (!value || !value->is_array() || value->as_array().size() > max_query_params) return std::nullopt;
  return parse_query_params(value->as_array());
}

// Three outcomes: NULL is accepted as no permission, a "perm" id is accepted and copied, and
// anything else refuses the whole query instead of quietly dropping its permission.
std::optional<std::optional<std::string>> permission_cell(const CellValue& cell) {
  if (cell.is_null()) return std::optional<std::string>();
  if (!is_prefixed_ulid_cell(cell, "perm")) return std::nullopt;
  return std::optional<std::string>(*cell.as_text());
}

void read_queries(ReaderContext& ctx, const LimitedRows& rows, std::vector<DataSourceQuery>& out) {
  if (rows.more) ctx.diagnostics.warning("dataSources", "Too many queries; the rest are ignored");
  // One set serves the whole table, so names must be unique across sources, not only within one:
  // "Load" in one source and "LOAD" in another collide, and the row read first wins.
  std::unordered_set<std::string> names;  // ASCII lower case
  for (const Row& row : rows.rows) {
    const RowPath path("dataSources.queries", row[0]);
    const bool id_ok = is_prefixed_ulid_cell(row[0], "dq");
    const bool source_ok = is_prefixed_ulid_cell(row[1], "ds");
    const bool name_ok = is_identifier_cell(row[2]);
    const auto enabled = flag_cell(row[3]);
    const auto result_type = result_type_cell(row[4]);
    const CellText* sql = row[5].as_text();
    const bool sql_ok = sql != nullptr && fits_characters(*sql, max_sql_characters);
    // The cells that can report problems of their own run unconditionally, ahead of the combined
    // test, so that a short-circuit cannot hide one problem behind another.
    auto request = request_cell(ctx, row[6], path);
    auto params = params_cell(ctx, row[7], path);
    const auto allow_screens = flag_cell(row[8]);
    auto permission = permission_cell(row[9]);
    // Zero is within the range, and the upper bound of 1,000,000 is what makes the later cast to
    // 32 bits lossless.
    const auto max_rows = integer_cell_in(row[10], 0, max_query_rows);
    if (!id_ok || !source_ok || !name_ok || !enabled || !result_type || !sql_ok || !request || !params ||
        !allow_screens || !permission || !max_rows) {
      ctx.diagnostics.warning(path.get(), "Invalid query; it cannot be called");
      continue;
    }
    // Names are claimed only after the row has passed its checks, so an invalid query does not
    // block a later valid one of the same name. The check of row[2] above also makes the
    // dereference valid.
    if (!names.insert(ascii_lower(*row[2].as_text())).second) {
      ctx.diagnostics.warning(path.get(), "Duplicate query name; it cannot be called");
      continue;
    }
    out.push_back(DataSourceQuery{row[0].take_text(), row[1].take_text(), row[2].take_text(), *enabled, *result_type,
                                  std::string(*sql), std::move(*request), std::move(*params), *allow_screens,
                                  std::move(*permission), static_cast<std::uint32_t>(*max_rows)});
  }
}

void read_tables(ReaderContext& ctx, const LimitedRows& rows, std::vector<DataTableDef>& out) {
  if (rows.more) ctx.diagnostics.warning("dataSources.tables", "Too many tables; the rest are not synchronized");
  for (const Row& row : rows.rows) {
    const RowPath path("dataSources.tables", row[0]);
    // Any JSON value is let through here, unlike `data`, which must be an object; the shape of the
    // columns is left to parse_data_table_definition.
    auto columns = parse_json_column_at(ctx, row[4], max_columns_bytes, path, "columns");
    auto data = parse_object_column_at(ctx, row[6], record_json_max_bytes, path, "data");
    const CellText* id = row[0].as_text();
    const CellText* source_id = row[1].as_text();
    const CellText* name = row[2].as_text();
    const CellText* description = row[3].as_text();
    const auto sort_order = row[5].as_integer();
    // Stays empty when a cell fails or the definition is refused, so both cases end in the single
    // warning below.
    std::optional<DataTableDef> table;
    // Only tables that belong to the project database source are accepted; a row naming another
    // source is treated as invalid. The pointer tests come before `*source_id` is read.
    if (columns && data && id != nullptr && source_id != nullptr && name != nullptr && description != nullptr &&
        sort_order && *source_id == project_database_source_id) {
      // The row is put together again as one JSON object because the definition parser takes that
      // form. The keys must match what it expects, and they differ from the column names:
      // source_id becomes "sourceId", sort_order becomes "sortOrder".
      json::Object definition;
      definition.push_back({"id", json::Value(std::string(*id))});
      definition.push_back({"sourceId", json::Value(std::string(*source_id))});
      definition.push_back({"name", json::Value(std::string(*name))});
      definition.push_back({"description", json::Value(std::string(*description))});
      definition.push_back({"columns", std::move(*columns)});
      definition.push_back({"sortOrder", json::Value(*sort_order)});
      definition.push_back({"data", std::move(*data)});
      table = parse_data_table_definition(json::Value(std::move(definition)));
    }
    if (!table) {
      ctx.diagnostics.warning(path.get(), "Invalid table; it is not synchronized");
      continue;
    }
    out.push_back(std::move(*table));
  }
}

}  // namespace

Result<ProjectDataSources, ProjectLoadError> read_project_data_sources(ReaderContext& ctx) {
  ProjectDataSources result;
  {
    // Each table is read in a block of its own, so its rows are released before the next query
    // runs and at most one table's raw rows are held at a time.
    KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, sources_sql, 7, max_sources));
    read_sources(ctx, rows, result.sources);
  }
  {
    KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, queries_sql, 11, max_queries));
    read_queries(ctx, rows, result.queries);
  }
  {
    KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, tables_sql, 7, max_tables));
    read_tables(ctx, rows, result.tables);
  }
  return result;
}

}  // namespace kd::project
