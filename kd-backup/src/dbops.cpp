// Restore lock, snapshot transactions, table lookup and the COPY dump of the system and data tables.
#include "kd/backup/dbops.hpp"

#include "kd/json_parse.hpp"
#include "kd/project/data_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace kd::backup {

namespace {

// Reads a project's tables from PostgreSQL and streams them into the archive. Sessions come from
// connect_postgres_database for the restore lock and from begin_snapshot_transaction for reading.
// write_system_tables goes through a fixed list of tables and write_data_part through the
// definitions stored in the data database; both hand a COPY statement to dump_table_copy_out,
// which makes one archive entry from it. Tables that are absent are skipped, while database
// errors, writer errors and a stop request end the dump.
BackupError database_error(const ErrorText& e) { return BackupError::database(e.text()); }

// The snapshot is taken by the SELECT 1. The backup logs in as the administrator, so the transaction first
// drops to the read-everything role: a function, operator or cast that project code put into a copied
// query runs without superuser rights, and a table with row security fails the copy instead of being read
// in part.
constexpr std::string_view begin_snapshot_sql =
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET LOCAL ROLE pg_read_all_data; "
    "SET LOCAL row_security = off; SELECT 1";

// to_regclass gives NULL for an unknown name instead of an error, so a missing table simply
// answers false. Only ordinary and partitioned tables count; a view of that name does not.
constexpr std::string_view table_exists_sql =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class WHERE oid = pg_catalog.to_regclass($1) "
    "AND relkind IN ('r', 'p'))";

constexpr std::string_view definitions_sql = "SELECT table_id, definition::text FROM kvd_schema_tables ORDER BY table_id";
constexpr std::string_view columns_sql =
    "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1";
constexpr std::string_view timescale_sql = "SELECT 1 FROM pg_extension WHERE extname = 'timescaledb'";

// The single boolean of a one-row answer.
Result<bool, BackupError> single_bool(const std::vector<DbRow>& rows) {
  // Another shape than one row with one value that is not NULL is an error, so a broken answer is
  // never read as false.
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) {
    return BackupError::database("Kelvando Database error: unexpected answer");
  }
  // PostgreSQL sends booleans as "t" or "f" in text form.
  return *rows[0][0] == "t";
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> schema_tables_columns() {
  std::vector<std::string> columns;
  // The same columns, in the same order, as the COPY in write_data_part selects; the entry header
  // describes the rows by this list.
  for (const char* c : {"table_id", "definition", "applied_at"}) columns.emplace_back(c);
  return columns;
}

// COPY's text format writes a line feed inside a value as \n, so each real line feed ends one row.
// The count stays right when a chunk stops in the middle of a row.
std::size_t count_line_feeds(std::string_view chunk) { return static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n')); }

std::span<const std::uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

Result<std::unique_ptr<BackupDbSession>, BackupError> to_backup_connect_result(
    Result<std::unique_ptr<BackupDbSession>, DbConnectFailure>&& r) {
  if (r) return std::move(*r);
  // For the lock a missing database is an error, unlike in begin_snapshot_transaction: "postgres"
  // is expected to be there.
  if (r.error().no_database) return BackupError::database("The Kelvando Database has no \"postgres\" database");
  return BackupError::database(r.error().text);
}

awaitable<Result<std::unique_ptr<BackupDbSession>, BackupError>> connect_postgres_database(BackupDbConnector& db,
                                                                                           DbTarget target) {
  co_return to_backup_connect_result(co_await db.connect(std::move(target), std::string("postgres")));
}

// Asks for an advisory lock keyed by a hash of the project id, without waiting: false means a
// conflicting lock is held. The lock belongs to the session and not to a transaction, so the
// caller must keep the session open for as long as it needs the lock.
awaitable<Result<bool, BackupError>> try_restore_lock(BackupDbSession& session, std::string project_id, bool shared) {
  std::string sql = shared ? "SELECT pg_try_advisory_lock_shared(hashtext('kvd-restore:' || $1))"
                           : "SELECT pg_try_advisory_lock(hashtext('kvd-restore:' || $1))";
  std::vector<std::string> params(1, std::move(project_id));
  auto rows = co_await session.query(std::move(sql), std::move(params));
  if (!rows) co_return database_error(rows.error());
  co_return single_bool(*rows);
}

awaitable<Result<std::unique_ptr<BackupDbSession>, BackupError>> begin_snapshot_transaction(BackupDbConnector& db,
                                                                                            DbTarget target,
                                                                                            std::string database) {
  auto connected = co_await db.connect(std::move(target), std::move(database));
  if (!connected) {
    // Success with a null session means that the database does not exist; callers must test the
    // pointer before using it.
    if (connected.error().no_database) co_return std::unique_ptr<BackupDbSession>();
    co_return BackupError::database(connected.error().text);
  }
  std::unique_ptr<BackupDbSession> session = std::move(*connected);
  auto begun = co_await session->execute(std::string(begin_snapshot_sql));
  if (!begun) co_return database_error(begun.error());
  co_return session;
}

awaitable<Result<bool, BackupError>> table_exists(BackupDbSession& session, std::string table) {
  // to_regclass reads its argument as an SQL name, which would fold Motor to motor without quotes.
  // Quoting keeps the exact spelling.
  std::vector<std::string> params(1, project::quote_sql_identifier(table));
  auto rows = co_await session.query(std::string(table_exists_sql), std::move(params));
  if (!rows) co_return database_error(rows.error());
  co_return single_bool(*rows);
}

awaitable<Result<bool, BackupError>> has_timescale_extension(BackupDbSession& session) {
  auto rows = co_await session.query(std::string(timescale_sql), std::vector<std::string>());
  if (!rows) co_return database_error(rows.error());
  co_return !rows->empty();
}

// Builds the COPY for the given columns in their order. Columns a and b of table t give COPY
// (SELECT a, b FROM t) TO STDOUT, with the names quoted. Copying a query instead of the table
// itself also brings the rows that a partitioned table keeps in its partitions.
std::string copy_statement(std::string_view table, std::span<const std::string> columns,
                           std::optional<std::string_view> chain_filter) {
  std::string sql = "COPY (SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += project::quote_sql_identifier(columns[i]);
  }
  sql += " FROM ";
  sql += project::quote_sql_identifier(table);
  if (chain_filter) {
    sql += " WHERE chain = ";
    // A filter that cannot be quoted becomes chain = NULL, which is true for no row, so the table
    // is written empty rather than unfiltered.
    sql += project::quote_sql_literal(*chain_filter).value_or("NULL");
  }
  sql += ") TO STDOUT";
  return sql;
}

awaitable<Result<void, BackupError>> dump_table_copy_out(BackupWriter& writer, BackupDbSession& session,
                                                         BackupEntryHeader header, std::string statement,
                                                         const std::atomic<bool>& stop) {
  // Tested before begin_entry, so a stop between two tables opens no new entry.
  if (stop.load()) co_return BackupError::cancelled();
  KD_CO_CHECK(writer.begin_entry(header));
  std::uint64_t rows = 0;
  std::optional<BackupError> stopped;  // the writer's error or the cancel, which end the copy
  // Each chunk goes to the writer as it arrives, so the table is not gathered in memory. The
  // callback cannot return an error itself; it leaves the reason in stopped and returns false.
  auto copied = co_await session.copy_out(std::move(statement), [&](std::string_view chunk) {
    rows += count_line_feeds(chunk);
    if (auto written = writer.write_entry_data(as_bytes(chunk)); !written) {
      stopped = written.error();
      return false;
    }
    if (stop.load()) {
      stopped = BackupError::cancelled();
      return false;
    }
    return true;
  });
  // Looked at before copied, since ending the copy early may also show up there as a database
  // error and would hide the real reason. On both error paths the entry stays open, and the writer
  // then refuses to finish.
  if (stopped) co_return *stopped;
  if (!copied) co_return database_error(copied.error());
  co_return writer.end_entry(rows);
}

awaitable<Result<void, BackupError>> write_system_tables(BackupWriter& writer, BackupDbSession& session,
                                                         std::vector<BackupPart> parts, const std::atomic<bool>& stop) {
  // The order of the entries comes from system_tables(), not from parts.
  for (const SystemTableSpec& spec : system_tables()) {
    if (std::find(parts.begin(), parts.end(), spec.part) == parts.end()) continue;
    KD_CO_TRY(bool exists, co_await table_exists(session, std::string(spec.table)));
    if (!exists) continue;
    std::vector<std::string> columns(spec.columns.begin(), spec.columns.end());
    // Built before columns is moved into the header below. Both use the same list, so the header
    // names the columns in the order of the copied values.
    std::string statement = copy_statement(spec.table, columns, spec.filter);
    BackupEntryHeader header{fmt::format("system/{}", spec.name), EntryKind::table, spec.part, EntryDb::system,
                             std::string(spec.table), std::move(columns)};
    KD_CO_CHECK(co_await dump_table_copy_out(writer, session, std::move(header), std::move(statement), stop));
  }
  co_return Result<void, BackupError>{};
}

awaitable<Result<void, BackupError>> write_data_part(BackupWriter& writer, BackupDbSession& session,
                                                     const std::atomic<bool>& stop) {
  KD_CO_TRY(bool has_definitions, co_await table_exists(session, std::string(schema_tables_name)));
  // Without the definitions table there is no list to go by, so the part gets no entries and still
  // succeeds.
  if (!has_definitions) co_return Result<void, BackupError>{};
  auto rows = co_await session.query(std::string(definitions_sql), std::vector<std::string>());
  if (!rows) co_return database_error(rows.error());

  std::vector<project::DataTableDef> kept;
  for (const DbRow& row : *rows) {
    // A row that cannot be used is passed over and the backup goes on. The checks below likewise
    // drop unreadable JSON, invalid definitions and those whose id differs from the row's key.
    if (row.size() != 2 || !row[0] || !row[1]) continue;
    auto value = json::parse(*row[1]);
    if (!value) continue;
    auto def = project::parse_data_table_definition(*value);
    if (!def || def->id != *row[0]) continue;
    // Compared in lower case, so a definition named KVD_Log is left out as well.
    if (lower_ascii(def->name).starts_with("kvd_")) continue;  // never taken for a system table
    // The condition below dereferences the quoted id without testing it, and this check makes that
    // possible.
    if (!project::quote_sql_literal(def->id)) continue;
    KD_CO_TRY(bool exists, co_await table_exists(session, def->name));
    if (!exists) continue;
    kept.push_back(std::move(*def));
  }

  std::string condition;
  for (const project::DataTableDef& def : kept) {
    // Ids a and b give table_id IN ('a', 'b'). With nothing kept the condition is false, and the
    // definitions table is still written as an entry with 0 rows.
    condition += condition.empty() ? "table_id IN (" : ", ";
    condition += *project::quote_sql_literal(def.id);
  }
  condition = condition.empty() ? "false" : condition + ")";
  BackupEntryHeader definitions{fmt::format("data/{}", schema_tables_name), EntryKind::table, BackupPart::data,
                                EntryDb::data, std::string(schema_tables_name), schema_tables_columns()};
  // The definitions go ahead of the tables they describe, limited to the kept ones, so definitions
  // passed over above do not enter the archive.
  KD_CO_CHECK(co_await dump_table_copy_out(
      writer, session, std::move(definitions),
      fmt::format("COPY (SELECT table_id, definition, applied_at FROM kvd_schema_tables WHERE {} ORDER BY table_id) TO STDOUT",
                  condition),
      stop));

  for (const project::DataTableDef& def : kept) {
    std::vector<std::string> params(1, def.name);
    auto present_rows = co_await session.query(std::string(columns_sql), std::move(params));
    if (!present_rows) co_return database_error(present_rows.error());
    // A definition may name a column the table does not have, and selecting it would fail the
    // copy. Only columns present in both are taken, in the definition's order.
    std::set<std::string> present;
    for (const DbRow& r : *present_rows) {
      if (!r.empty() && r[0]) present.insert(*r[0]);
    }
    std::vector<std::string> columns;
    for (const project::DataColumnDef& c : def.columns) {
      if (present.count(c.name)) columns.push_back(c.name);
    }
    // A table sharing no column with its definition gets no entry, though its definition has
    // already been written.
    if (columns.empty()) continue;
    std::string statement = copy_statement(def.name, columns, std::nullopt);
    BackupEntryHeader header{fmt::format("data/{}", def.name), EntryKind::table, BackupPart::data, EntryDb::data,
                             def.name, std::move(columns)};
    KD_CO_CHECK(co_await dump_table_copy_out(writer, session, std::move(header), std::move(statement), stop));
  }
  co_return Result<void, BackupError>{};
}

}  // namespace kd::backup
