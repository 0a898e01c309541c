// The database part against a scripted server: the statements in their order, the lock, the snapshots, the
// catalogue, the definitions that are kept or skipped, row counts, failures and cancelling.
#include "kd/backup/archive_creation.hpp"
#include "kd/backup/dbops.hpp"

#include "archive_reader.hpp"
#include "fake_database.hpp"
#include "project_fixture.hpp"
#include "run_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kd::backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::run_task;

// Runs whole backups against a scripted server and compares the statements it logged and the
// archive that was written. A test fills the server with databases, tables and COPY results, calls
// create, and then reads the file back. The backup first takes a lock through the "postgres"
// database, then reads the system database and the data database, each in its own transaction. The
// server answers by the exact text of a COPY, so a changed statement fails even where the test
// does not look at the log. The last test checks the statement builder and the table catalogue
// without a server.
constexpr std::string_view id = "KDP_0f8fad5b_d9cb_469f_a165_70867728950e";
const std::string system_db(id);
const std::string data_db = std::string(id) + "_data";

// Repeatable read gives all the COPY statements of one database the same snapshot, so tables that
// refer to each other match. With row_security off, PostgreSQL raises an error where a policy
// would hide rows, instead of quietly leaving them out of the backup.
const std::string begin_sql =
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET LOCAL ROLE pg_read_all_data; SET LOCAL row_security = off; SELECT 1";
// to_regclass gives null for an unknown name, so a missing table yields false and not an error
// that would end the transaction. The kinds r and p are ordinary and partitioned tables; a view
// does not count.
const std::string exists_sql =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class WHERE oid = pg_catalog.to_regclass($1) AND relkind IN ('r', 'p'))";
const std::string columns_sql =
    "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1";

// Builds the JSON of one table definition. The names are inserted as they are, so they must not
// need JSON escapes. The last letter of a column id comes from its index, A for the first and B
// for the second, which keeps the ids distinct.
std::string definition(std::string_view table_id, std::string_view name, std::vector<std::string> columns) {
  std::string cols;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    cols += fmt::format("{}{{\"id\":\"dc_01ARZ3NDEKTSV4RRFFQ69G5FA{}\",\"name\":\"{}\",\"type\":\"text\",\"length\":null,\"precision\":null,\"scale\":null,\"notNull\":false,\"primaryKey\":false,\"autoIncrement\":false,\"default\":{{\"kind\":\"none\"}}}}", i ? "," : "",
                        static_cast<char>('A' + i), columns[i]);
  }
  return fmt::format("{{\"id\":\"{}\",\"name\":\"{}\",\"columns\":[{}]}}", table_id, name, cols);
}

class DatabasePart : public ::testing::Test {
 protected:
  project::fixture::TempDir tmp;
  FakeServer server;
  project::LoadedProject project;
  // Handed to the backup by reference as its cancel flag, so a test can set it while the backup is
  // running.
  std::atomic<bool> stop{false};
  fs::path path;

  void SetUp() override {
    project.folder = fs::canonical(tmp.path()) / "Line";
    project::fixture::write_file(project.folder / "Line.kdp", "kdp");
    project.name = "Line";
    project.project.meta.project_uuid = std::string(id);
    path = tmp.path() / "out.kdbak";
    // Both databases exist but have no tables. A test adds what it needs, or erases a database to
    // make connecting to it fail.
    server.databases[system_db] = {};
    server.databases[data_db] = {};
  }

  Result<BackupSummary, BackupError> create(std::vector<BackupPart> parts) {
    // O_TRUNC lets one test run several backups: each starts with an empty file at the same path.
    // The descriptor is moved into the backup, which owns it from then on.
    BackupFile file{UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), path};
    return run_task(create_backup_archive(std::move(file), project, std::move(parts), std::nullopt, stop, server));
  }
  testing::ReadArchive read() {
    auto r = testing::read_archive_file(path.string(), std::nullopt);
    // A failed read is recorded and an empty archive returned, so a test that indexes into the
    // entries should be sure there are some.
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : testing::ReadArchive{};
  }
  static std::vector<std::string> names(const testing::ReadArchive& a) {
    std::vector<std::string> out;
    for (const auto& e : a.entries) out.push_back(e.header.find("name")->as_string());
    return out;
  }
  // The statements sent to one database, without its connect.
  std::vector<std::string> sent_to(const std::string& db) const {
    std::vector<std::string> out;
    for (const std::string& line : server.log) {
      // The colon and space are part of the prefix because the data database name begins with the
      // system database name; without them its lines would match too. Lines about connecting start
      // with "connect " and drop out as well.
      if (line.starts_with(db + ": ")) out.push_back(line.substr(db.size() + 2));
    }
    return out;
  }
};

TEST_F(DatabasePart, StatementsAndEntriesInTheirOrder) {
  auto& sys = server.databases[system_db];
  sys.timescale = true;
  sys.tables["kvd_runtime_meta"] = {};
  sys.tables["kvd_chain_heads"] = {};
  sys.copies["COPY (SELECT \"key\", \"value\" FROM \"kvd_runtime_meta\") TO STDOUT"] = {"schema\t7\n"};
  // The table of chain heads is shared between parts, so the filter takes only the row that
  // belongs to the user log.
  sys.copies["COPY (SELECT \"chain\", \"seq\", \"mac\", \"kid\", \"head_mac\", \"updated_at\" FROM \"kvd_chain_heads\" "
             "WHERE chain = 'userlog') TO STDOUT"] = {"userlog\t3\tm\tk\th\tt\n"};
  auto& data = server.databases[data_db];
  data.tables["kvd_schema_tables"] = {};
  // The table has qty, item, note and the definition lists item, qty, gone. Only columns found in
  // both are copied, in the order of the definition: item, qty. Selecting "gone" would make the
  // COPY fail.
  data.tables["orders"] = {'r', {"qty", "item", "note"}};
  data.definitions = {{"dt_01ARZ3NDEKTSV4RRFFQ69G5FAV", definition("dt_01ARZ3NDEKTSV4RRFFQ69G5FAV", "orders", {"item", "qty", "gone"})}};
  data.copies["COPY (SELECT table_id, definition, applied_at FROM kvd_schema_tables WHERE table_id IN "
              "('dt_01ARZ3NDEKTSV4RRFFQ69G5FAV') ORDER BY table_id) TO STDOUT"] = {"dt\t{}\tt\n"};
  // In the second row, backslash and n are two characters, the COPY text form of a line break
  // inside a value. Only real line breaks end a row, so the two chunks hold 3 rows.
  data.copies["COPY (SELECT \"item\", \"qty\" FROM \"orders\") TO STDOUT"] = {"a\t1\nb\\nc\t2\n", "d\t3\n"};

  auto summary = create({BackupPart::folder, BackupPart::users, BackupPart::userlog, BackupPart::data});
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_TRUE(summary->manifest.timescale);

  EXPECT_EQ(server.log.front(), "connect postgres");
  // The lock is shared, so several backups can hold it together, while an exclusive holder makes
  // the call return false at once instead of waiting. It belongs to the session, so that
  // connection has to stay open during the backup. No unlock statement is sent.
  EXPECT_EQ(sent_to("postgres"), (std::vector<std::string>{
                                     "SELECT pg_try_advisory_lock_shared(hashtext('kvd-restore:' || $1)) [" + system_db + "]"}));
  // A table that does not exist costs one lookup and gets no COPY, as with the four user tables
  // and the user log here. The lookup is repeated for each table. ROLLBACK is enough at the end,
  // since the transaction only read.
  EXPECT_EQ(sent_to(system_db), (std::vector<std::string>{
                                    begin_sql,
                                    "SELECT 1 FROM pg_extension WHERE extname = 'timescaledb'",
                                    exists_sql + " [\"kvd_runtime_meta\"]",
                                    "COPY (SELECT \"key\", \"value\" FROM \"kvd_runtime_meta\") TO STDOUT",
                                    exists_sql + " [\"kvd_users\"]",
                                    exists_sql + " [\"kvd_user_groups\"]",
                                    exists_sql + " [\"kvd_user_permissions\"]",
                                    exists_sql + " [\"kvd_user_settings\"]",
                                    exists_sql + " [\"kvd_user_log\"]",
                                    exists_sql + " [\"kvd_chain_heads\"]",
                                    "COPY (SELECT \"chain\", \"seq\", \"mac\", \"kid\", \"head_mac\", \"updated_at\" FROM "
                                    "\"kvd_chain_heads\" WHERE chain = 'userlog') TO STDOUT",
                                    "ROLLBACK",
                                }));
  const std::vector<std::string> data_sent = sent_to(data_db);
  // Guards the fixed indexes below; the statements between the lookup of "orders" and the final
  // ROLLBACK are not compared here.
  ASSERT_GE(data_sent.size(), 4u);
  EXPECT_EQ(data_sent[0], begin_sql);
  EXPECT_EQ(data_sent[1], exists_sql + " [\"kvd_schema_tables\"]");
  EXPECT_EQ(data_sent[2], "SELECT table_id, definition::text FROM kvd_schema_tables ORDER BY table_id");
  EXPECT_EQ(data_sent[3], exists_sql + " [\"orders\"]");
  EXPECT_EQ(data_sent.back(), "ROLLBACK");

  auto archive = read();
  // The suffix after # tells apart several entries taken from one table. The header still carries
  // the plain table name, as checked further down.
  EXPECT_EQ(names(archive), (std::vector<std::string>{"folder/Line.kdp", "system/kvd_runtime_meta",
                                                      "system/kvd_chain_heads#userlog", "data/kvd_schema_tables",
                                                      "data/orders"}));
  const auto& orders = archive.entries[4];
  EXPECT_EQ(orders.data, "a\t1\nb\\nc\t2\nd\t3\n");
  EXPECT_EQ(orders.header.find("db")->as_string(), "data");
  ASSERT_EQ(orders.header.find("columns")->as_array().size(), 2u);
  EXPECT_EQ(orders.header.find("columns")->as_array()[0].as_string(), "item");
  EXPECT_EQ(testing::trailer_member(archive, 4, "rows")->as_uint(), 3u);
  EXPECT_EQ(archive.entries[2].header.find("table")->as_string(), "kvd_chain_heads");
  EXPECT_EQ(archive.entries[2].header.find("part")->as_string(), "userlog");
  EXPECT_EQ(summary->size, fs::file_size(path));
}

TEST_F(DatabasePart, DefinitionsThatAreSkipped) {
  auto& data = server.databases[data_db];
  data.tables["kvd_schema_tables"] = {};
  // Each table is set up so that a single cause decides its case. "gone" is created with the
  // others and then erased, and "no_columns" gets a column its definition does not know.
  for (const char* t : {"KVD_Orders", "other_id", "gone", "a_view", "no_columns"}) data.tables[t] = {'r', {"x"}};
  data.tables["a_view"].relkind = 'v';
  data.tables["no_columns"].columns = {"y"};
  data.tables.erase("gone");
  // The reasons in order: a name starting with kvd_ in any case, an id in the JSON that differs
  // from the one in the row (FA9 against FA2), a missing table, a view, text that is not JSON, and
  // JSON without name and columns. The last definition is sound but shares no column with its
  // table.
  data.definitions = {
      {"dt_01ARZ3NDEKTSV4RRFFQ69G5FA1", definition("dt_01ARZ3NDEKTSV4RRFFQ69G5FA1", "KVD_Orders", {"x"})},
      {"dt_01ARZ3NDEKTSV4RRFFQ69G5FA2", definition("dt_01ARZ3NDEKTSV4RRFFQ69G5FA9", "other_id", {"x"})},
      {"dt_01ARZ3NDEKTSV4RRFFQ69G5FA3", definition("dt_01ARZ3NDEKTSV4RRFFQ69G5FA3", "gone", {"x"})},
      {"dt_01ARZ3NDEKTSV4RRFFQ69G5FA4", definition("dt_01ARZ3NDEKTSV4RRFFQ69G5FA4", "a_view", {"x"})},
      {"dt_01ARZ3NDEKTSV4RRFFQ69G5FA5", std::string("{not json")},
      {"dt_01ARZ3NDEKTSV4RRFFQ69G5FA6", std::string("{\"id\":\"dt_01ARZ3NDEKTSV4RRFFQ69G5FA6\"}")},
      {"dt_01ARZ3NDEKTSV4RRFFQ69G5FA7", definition("dt_01ARZ3NDEKTSV4RRFFQ69G5FA7", "no_columns", {"x"})},
  };
  // Only the definition ending in FA7 passes the filter, because its table exists. Having no
  // common column, that table gets no data entry of its own.
  data.copies["COPY (SELECT table_id, definition, applied_at FROM kvd_schema_tables WHERE table_id IN "
              "('dt_01ARZ3NDEKTSV4RRFFQ69G5FA7') ORDER BY table_id) TO STDOUT"] = {};
  auto summary = create({BackupPart::data});
  ASSERT_TRUE(summary) << summary.error().text();
  auto archive = read();
  EXPECT_EQ(names(archive), (std::vector<std::string>{"data/kvd_schema_tables"}));
  // A COPY without rows still creates its entry, with both counts at zero.
  EXPECT_EQ(testing::trailer_member(archive, 0, "rows")->as_uint(), 0u);
  EXPECT_EQ(testing::trailer_member(archive, 0, "bytes")->as_uint(), 0u);
  EXPECT_FALSE(summary->manifest.timescale);  // the data database is never asked

  // No definition kept at all: the condition is false.
  data.definitions.clear();
  data.copies.clear();
  // SQL does not allow an empty IN list, so the condition becomes false. The statement still runs
  // and gives an entry without rows.
  data.copies["COPY (SELECT table_id, definition, applied_at FROM kvd_schema_tables WHERE false ORDER BY table_id) TO STDOUT"] = {};
  ASSERT_TRUE(create({BackupPart::data}));
}

TEST_F(DatabasePart, MissingDatabasesAndTablesWriteNothing) {
  server.databases.erase(system_db);
  server.databases.erase(data_db);
  // A missing project database is not an error, even for parts that were asked for: the archive is
  // complete but has no entries.
  auto summary = create({BackupPart::users, BackupPart::data});
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_TRUE(read().entries.empty());
  EXPECT_FALSE(summary->manifest.timescale);

  server.databases[data_db] = {};
  server.databases[system_db] = {};
  server.databases[system_db].tables["kvd_trends"] = {};
  // An existing table without rows gives an entry, whereas the missing tables beside it give none.
  server.databases[system_db].copies["COPY (SELECT \"trend_no\", \"trend_id\", \"name\", \"deleted\" FROM \"kvd_trends\") TO STDOUT"] = {};
  ASSERT_TRUE(create({BackupPart::trends, BackupPart::data}));
  EXPECT_EQ(names(read()), (std::vector<std::string>{"system/kvd_trends"}));
}

TEST_F(DatabasePart, ServerAndLockOutcomes) {
  server.reachable = false;
  auto folder_only = create({BackupPart::folder});
  ASSERT_TRUE(folder_only) << folder_only.error().text();
  EXPECT_FALSE(folder_only->manifest.timescale);
  // After the first failed connection the backup does not try the project databases. A folder
  // needs no server, so only the parts stored in a database turn this into an error.
  EXPECT_EQ(server.log, (std::vector<std::string>{"connect postgres"}));
  EXPECT_EQ(create({BackupPart::users}).error().text(), "Kelvando Database server is unreachable (connection refused)");

  server.reachable = true;
  server.restore_running = true;
  // A running restore also blocks a backup of the folder alone, although the same backup works
  // without any server.
  for (auto parts : {std::vector<BackupPart>{BackupPart::folder}, std::vector<BackupPart>{BackupPart::alarms}}) {
    auto r = create(parts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BackupErrorKind::Invalid);
    EXPECT_EQ(r.error().text(), "A restore of this project is running; try again when it has finished");
  }

  server.restore_running = false;
  server.databases.erase("postgres");
  EXPECT_EQ(create({BackupPart::data}).error().text(), "The Kelvando Database has no \"postgres\" database");
  // As with an unreachable server, a missing "postgres" database means no lock can be taken, and
  // only the folder can still be saved.
  EXPECT_TRUE(create({BackupPart::folder}));

  // The log is cleared so that the check below sees this call alone: the project id must be
  // refused before any connection is made.
  server.log.clear();
  project.project.meta.project_uuid = "KDP_not-an-id";
  EXPECT_EQ(create({BackupPart::folder}).error().text(), "Invalid project id for the database name");
  EXPECT_TRUE(server.log.empty());
}

TEST_F(DatabasePart, FailuresAndCancelStopEverything) {
  auto& sys = server.databases[system_db];
  sys.tables["kvd_alarms"] = {};
  // This second table gives the backup something to go on with, so stopping after the first COPY
  // is a real result.
  sys.tables["kvd_alarm_history"] = {};
  const std::string alarms_copy = "COPY (SELECT \"alarm_no\", \"alarm_id\", \"name\", \"deleted\" FROM \"kvd_alarms\") TO STDOUT";
  sys.copies[alarms_copy] = {"1\ta\tn\tf\n", "2\tb\tn\tf\n"};

  server.failing[alarms_copy] = "Kelvando Database error 42501: query would be affected by row-level security policy";
  auto failed = create({BackupPart::alarms});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BackupErrorKind::Database);
  EXPECT_EQ(failed.error().text(), server.failing[alarms_copy]);
  // Not even ROLLBACK follows the failed statement.
  EXPECT_EQ(sent_to(system_db).back(), alarms_copy);  // nothing after the failure, not even the next lookup

  server.failing.clear();
  server.failing[begin_sql] = "Kelvando Database error 42501: permission denied to set role";
  EXPECT_EQ(create({BackupPart::alarms}).error().text(), server.failing[begin_sql]);

  server.failing.clear();
  server.log.clear();
  // The hook runs before the first of two chunks is handed over, so the flag is set in the middle
  // of the copy. The error must name the cancelling, not a message of the database session.
  server.on_chunk = [this](const std::string&) { stop = true; };
  auto cancelled = create({BackupPart::alarms});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "The operation was cancelled");
  EXPECT_EQ(sent_to(system_db).back(), alarms_copy);
  // The archive holds no trailer.
  EXPECT_FALSE(testing::read_archive_file(path.string(), std::nullopt));
}

TEST(CopyStatement, QuotesNamesAndTheFilter) {
  const std::vector<std::string> columns{"a\"b", "c"};
  // A double quote inside a name is doubled, so a"b becomes "a""b" and cannot end the identifier
  // early. The filter value gets the same treatment with single quotes.
  EXPECT_EQ(copy_statement("t\"x", columns, std::nullopt), "COPY (SELECT \"a\"\"b\", \"c\" FROM \"t\"\"x\") TO STDOUT");
  EXPECT_EQ(copy_statement("t", columns, "o'k"), "COPY (SELECT \"a\"\"b\", \"c\" FROM \"t\" WHERE chain = 'o''k') TO STDOUT");
  // These numbers pin the catalogue by position: adding, removing or moving a table or one of the
  // counted columns means changing them too.
  ASSERT_EQ(system_tables().size(), 17u);
  EXPECT_EQ(system_tables()[10].name, "kvd_chain_heads#alarm");
  EXPECT_EQ(*system_tables()[10].filter, "alarm");
  EXPECT_EQ(system_tables()[1].columns.size(), 16u);
  EXPECT_EQ(system_tables()[15].columns.size(), 18u);
}

}  // namespace
}  // namespace kd::backup
