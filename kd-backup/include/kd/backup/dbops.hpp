// The database operations of a backup: the restore lock, snapshot transactions, the system table catalogue,
// the data tables found from their definitions, and each table as one COPY written into its entry.
#pragma once

#include "kd/backup/archive_format.hpp"
#include "kd/backup/backup_database.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/backup/backup_writer.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kd::backup {

// One row of the system table catalogue.
struct SystemTableSpec {
  std::string_view name;  // after "system/"
  std::string_view table;
  BackupPart part;
  std::span<const std::string_view> columns;
  std::optional<std::string_view> filter;  // a value of the column "chain"
};
// The catalogue in its fixed order, which is also the order of the entries.
std::span<const SystemTableSpec> system_tables();

inline constexpr std::string_view schema_tables_name = "kvd_schema_tables";

// "The Kelvando Database has no "postgres" database", or the client's text, as Database.
Result<std::unique_ptr<BackupDbSession>, BackupError> to_backup_connect_result(
    Result<std::unique_ptr<BackupDbSession>, DbConnectFailure>&& r);

awaitable<Result<std::unique_ptr<BackupDbSession>, BackupError>> connect_postgres_database(BackupDbConnector& db,
                                                                                           DbTarget target);

// True when the advisory lock keyed by "kvd-restore:" and the project id was granted at once.
awaitable<Result<bool, BackupError>> try_restore_lock(BackupDbSession& session, std::string project_id, bool shared);

// A session whose read-only snapshot transaction reads with the rights of pg_read_all_data and without row
// security; none when the database does not exist.
awaitable<Result<std::unique_ptr<BackupDbSession>, BackupError>> begin_snapshot_transaction(BackupDbConnector& db,
                                                                                            DbTarget target,
                                                                                            std::string database);

// Whether an ordinary or partitioned table of that name is found through the search path (a view or any other
// relation is no table to copy).
awaitable<Result<bool, BackupError>> table_exists(BackupDbSession& session, std::string table);

// Whether the database has the TimescaleDB extension.
awaitable<Result<bool, BackupError>> has_timescale_extension(BackupDbSession& session);

// "COPY (SELECT <columns> FROM <table><filter>) TO STDOUT", names quoted.
std::string copy_statement(std::string_view table, std::span<const std::string> columns,
                           std::optional<std::string_view> chain_filter);

// One table entry from the server's COPY text, rows counted as line feeds.
awaitable<Result<void, BackupError>> dump_table_copy_out(BackupWriter& writer, BackupDbSession& session,
                                                         BackupEntryHeader header, std::string statement,
                                                         const std::atomic<bool>& stop);

// The catalogue rows of the chosen parts, in catalogue order, from the system database's snapshot.
awaitable<Result<void, BackupError>> write_system_tables(BackupWriter& writer, BackupDbSession& session,
                                                         std::vector<BackupPart> parts, const std::atomic<bool>& stop);

// kvd_schema_tables (only the definitions that are copied) and the data tables, from the data database's
// snapshot.
awaitable<Result<void, BackupError>> write_data_part(BackupWriter& writer, BackupDbSession& session,
                                                     const std::atomic<bool>& stop);

}  // namespace kd::backup
