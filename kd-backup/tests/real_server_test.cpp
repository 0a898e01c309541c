// Whole backups against a real PostgreSQL 15 server on loopback (with the TimescaleDB stand-in): the system
// and data databases made here with the catalogue's tables, the COPY text byte for byte, the restore lock,
// and project code that must not run or must not be read in part.
#include "kd/backup/database_connector.hpp"
#include "kd/backup/perform_backup.hpp"
#include "kd/db/client.hpp"
#include "kd/db/testing/postgres_tree.hpp"
#include "kd/db/testing/test_server.hpp"

#include "archive_reader.hpp"
#include "project_fixture.hpp"
#include "run_task.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace kd::backup {
namespace {

namespace fs = std::filesystem;
namespace fixture = project::fixture;

// The system database carries exactly this name and the data database the same name with "_data"
// appended; the restore lock's key in the last test is built from it too.
const std::string project_id(fixture::test_project_uuid);

// In a raw string the backslashes reach the server as typed, and the E'' literals decode them
// there: E'm\\2' stores one backslash, E'h\t3' a tab. With the NULLs, these are the values COPY
// text has to escape. The chain heads hold one userlog, two alarm and one annotation row, so that
// a filter by chain shows.
constexpr std::string_view system_schema = R"(
CREATE TABLE kvd_runtime_meta (key text PRIMARY KEY, value text);
CREATE TABLE kvd_users (id bigint, user_name text, password_hash text, name text, surname text, email text,
  description text, enabled boolean, must_change_password boolean, password_changed_at timestamptz,
  failed_logins int, locked_until timestamptz, extra jsonb, created_at timestamptz, last_login_at timestamptz,
  updated_at timestamptz);
CREATE TABLE kvd_user_log (time timestamptz, user_id bigint, user_name text, client text, source text, event text,
  message text, data jsonb, seq bigint, kid text, mac text);
CREATE TABLE kvd_chain_heads (chain text, seq bigint, mac text, kid text, head_mac text, updated_at timestamptz);
CREATE TABLE kvd_alarms (alarm_no int, alarm_id text, name text, deleted boolean);
CREATE TABLE kvd_alarm_events (seq bigint, time timestamptz, kind text, history_id bigint, alarm_no int,
  ack_required boolean, class_name text, priority int, message text, extra_message text, value text,
  tag_values jsonb, ack_user text, kid text, mac text);
INSERT INTO kvd_runtime_meta VALUES ('schema', '7'), ('note', E'two\nlines'), ('nothing', NULL);
INSERT INTO kvd_users (id, user_name, enabled, extra) VALUES (1, 'admin', true, '{"a": "\u00e9"}');
INSERT INTO kvd_chain_heads VALUES ('userlog', 4, 'm1', 'k1', 'h1', '2026-01-02 03:04:05+00'),
  ('alarm', 9, E'm\\2', 'k2', 'h2', '2026-01-02 03:04:06+00'), ('alarm', 10, 'm3', 'k2', E'h\t3', NULL),
  ('annotation', 1, 'm4', 'k3', 'h4', NULL);
INSERT INTO kvd_alarms VALUES (1, 'al_1', 'Pressure', false);
)";

// Names go in without JSON or SQL escaping, and callers place the result inside a single-quoted
// SQL literal, so pass plain names without quotes or backslashes. Column ids count from 1, padded
// to 26 digits.
std::string definition(std::string_view table_id, std::string_view name, std::vector<std::string_view> columns) {
  std::string cols;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    cols += fmt::format(
        "{}{{\"id\":\"dc_{:026d}\",\"name\":\"{}\",\"type\":\"text\",\"length\":null,\"precision\":null,\"scale\":null,"
        "\"notNull\":false,\"primaryKey\":false,\"autoIncrement\":false,\"default\":{{\"kind\":\"none\"}}}}",
        i ? "," : "", i + 1, columns[i]);
  }
  return fmt::format("{{\"id\":\"{}\",\"name\":\"{}\",\"columns\":[{}]}}", table_id, name, cols);
}

// One server serves the whole suite, while each test gets fresh databases, a fresh folder and its
// own connector. Whatever belongs to the server rather than to a database, such as a role,
// outlives a test unless the test drops it.
class RealServerBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "kd-backup-pg-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on pattern is the real path. A failure
    // leaves both server_ and start_error_ null, which SetUp reports as "no temporary folder".
    if (::mkdtemp(pattern.data()) == nullptr) return;
    // Recorded before the tree is built, so that teardown also removes a tree that was left half
    // made.
    tree_root_ = new fs::path(pattern);
    std::string error;
    auto tree = db::testing::make_postgres_tree(pattern, true, error);
    if (tree.pg_dir.empty()) {
      start_error_ = new std::string(error);
      return;
    }
    db::testing::TestServerOptions options;
    options.bin_dir = tree.bin_dir();
    // PostgreSQL reads this setting only when it starts, so a test could not add it later.
    options.settings = {"shared_preload_libraries = 'timescaledb'"};
    // A failed start leaves server_ null and its reason in error; the suite goes on, and SetUp
    // turns that into a failure of each test.
    server_ = db::testing::TestServer::start(options, error).release();
    start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    // The server goes first because it was started from the binaries in the tree removed below.
    // Deleting null pointers does nothing, so this also works after a setup that stopped early.
    delete server_;
    delete start_error_;
    if (tree_root_) fs::remove_all(*tree_root_);
    delete tree_root_;
  }

  fixture::TempDir tmp;
  fs::path folder;
  BackupRequest request;
  std::unique_ptr<KelvandoDatabaseConnector> connector;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without checking it.
    ASSERT_NE(server_, nullptr) << (start_error_ ? *start_error_ : "no temporary folder");
    // The host is stored with double quotes around it and the port as a bare number. Both must be
    // in the project image before it is sealed, since they are what makes the project name this
    // server.
    const std::string settings = fmt::format(
        "INSERT INTO settings VALUES ('runtimeDatabaseHost', '\"{}\"'), ('runtimeDatabasePort', '{}');", server_->host(),
        server_->port());
    folder = fixture::make_project_folder(tmp.path(), "Line", fixture::seal_container(fixture::project_image(settings)));
    request.project_folder = folder;
    request.archive_path = tmp.path() / "backups" / "Line_20260102-030405.kdbak";
    connector = std::make_unique<KelvandoDatabaseConnector>(server_->superuser(),
                                                            SecretText(server_->superuser_password()));
    // An earlier test leaves databases of the same names on the shared server, so they are dropped
    // first. PostgreSQL refuses both statements inside a transaction block, hence one call for
    // each; run_sql gives an empty text on success.
    for (const std::string& db : {project_id, project_id + "_data"}) {
      ASSERT_EQ(server_->run_sql(fmt::format("DROP DATABASE IF EXISTS \"{}\"", db)), "");
      ASSERT_EQ(server_->run_sql(fmt::format("CREATE DATABASE \"{}\"", db)), "");
    }
  }

  // Removes the previous archive first, so a file found afterwards comes from this run. The
  // request keeps its other fields between calls; only the parts change.
  Result<BackupOutcome, BackupError> backup(std::vector<BackupPart> parts) {
    request.parts = std::move(parts);
    std::error_code ec;
    fs::remove(request.archive_path, ec);
    return testing::run_task(perform_backup(request, *connector));
  }
  // Reads without a password. A refused archive is recorded as a failure but does not stop the
  // test, which then gets an archive with no entries.
  testing::ReadArchive read() {
    auto r = testing::read_archive_file(request.archive_path.string(), std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : testing::ReadArchive{};
  }
  // What psql prints for a statement, run as the superuser.
  std::string psql(const std::string& database, const std::string& sql) {
    // The statement stands inside single quotes for the shell, so a quote within it must be
    // written as '\''. -X ignores the user's psqlrc, and -At drops headers and alignment, which
    // leaves COPY output as the server sent it.
    const std::string command =
        fmt::format("PGPASSWORD='{}' psql -h {} -p {} -U {} -d '{}' -XAt -c '{}'", server_->superuser_password(),
                    server_->host(), server_->port(), server_->superuser(), database, sql);
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  static db::testing::TestServer* server_;
  static std::string* start_error_;
  static fs::path* tree_root_;
};
db::testing::TestServer* RealServerBackup::server_ = nullptr;
std::string* RealServerBackup::start_error_ = nullptr;
fs::path* RealServerBackup::tree_root_ = nullptr;

// The pointer leads into the archive passed in, so that archive must outlive it. The index is
// written only on a match; after a miss it keeps its old value, which is why callers assert the
// result before using it.
const json::Value* entry_named(const testing::ReadArchive& a, std::string_view name, std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].header.find("name")->as_string() == name) {
      if (index) *index = i;
      return &a.entries[i].header;
    }
  }
  return nullptr;
}

TEST_F(RealServerBackup, SystemAndDataTablesAsTheServerCopiesThem) {
  ASSERT_EQ(server_->run_sql(std::string(system_schema), project_id), "");
  // The definition of orders lists "gone", which the table lacks, and omits "added_later", which
  // the table has. The second definition names a view whose reading calls reveal(), which raises
  // an error, so a backup that selected from it would fail.
  ASSERT_EQ(server_->run_sql(fmt::format(R"(
CREATE TABLE kvd_schema_tables (table_id text PRIMARY KEY, definition jsonb, applied_at timestamptz);
CREATE TABLE orders (item text, qty text, added_later text);
INSERT INTO orders VALUES ('bolt', '4', 'x'), (E'nut\nwasher', NULL, 'y');
CREATE FUNCTION reveal() RETURNS text LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'ran as %', current_user; END $$;
CREATE VIEW looks_like_a_table AS SELECT reveal() AS item;
INSERT INTO kvd_schema_tables VALUES ('dt_{:026d}', '{}', '2026-01-01 00:00:00+00'), ('dt_{:026d}', '{}', NULL);
)",
                                         1, definition(fmt::format("dt_{:026d}", 1), "orders", {"item", "qty", "gone"}), 2,
                                         definition(fmt::format("dt_{:026d}", 2), "looks_like_a_table", {"item"})),
                             project_id + "_data"),
            "");
  auto first = backup({BackupPart::users, BackupPart::userlog, BackupPart::alarms, BackupPart::data});
  ASSERT_TRUE(first) << first.error().text();
  auto archive = read();
  // The library is preloaded, but the extension has not been created in this database; only the
  // latter sets the flag, as the end of this test shows.
  EXPECT_FALSE(archive.manifest.find("timescale")->as_bool());
  std::vector<std::string> names;
  for (const auto& e : archive.entries) names.push_back(e.header.find("name")->as_string());
  // The order counts as well as the names. kvd_chain_heads appears twice, once beside each part
  // that owns a chain, and the view has no entry at all.
  EXPECT_EQ(names, (std::vector<std::string>{"system/kvd_runtime_meta", "system/kvd_users", "system/kvd_user_log",
                                             "system/kvd_chain_heads#userlog", "system/kvd_alarms",
                                             "system/kvd_alarm_events", "system/kvd_chain_heads#alarm",
                                             "data/kvd_schema_tables", "data/orders"}));

  std::size_t i = 0;
  ASSERT_TRUE(entry_named(archive, "system/kvd_chain_heads#alarm", &i));
  // The expected bytes come from the server's own COPY with the same column list and filter. Of
  // the four chain heads, the two alarm rows remain.
  EXPECT_EQ(archive.entries[i].data,
            psql(project_id, "COPY (SELECT \"chain\", \"seq\", \"mac\", \"kid\", \"head_mac\", \"updated_at\" FROM "
                             "\"kvd_chain_heads\" WHERE chain = '\\''alarm'\\'') TO STDOUT"));
  EXPECT_EQ(testing::trailer_member(archive, i, "rows")->as_uint(), 2u);
  ASSERT_TRUE(entry_named(archive, "system/kvd_runtime_meta", &i));
  // COPY text separates fields with tabs, writes a line feed inside a value as \n and NULL as \N,
  // so each row stays on one line.
  EXPECT_EQ(archive.entries[i].data, "schema\t7\nnote\ttwo\\nlines\nnothing\t\\N\n");
  EXPECT_EQ(testing::trailer_member(archive, i, "rows")->as_uint(), 3u);
  ASSERT_TRUE(entry_named(archive, "system/kvd_users", &i));
  // The insert sent the six characters of the escape; jsonb decodes them, so the archive holds the
  // letter itself, as this ordinary literal does.
  EXPECT_NE(archive.entries[i].data.find("{\"a\": \"\u00e9\"}"), std::string::npos);

  const json::Value* orders = entry_named(archive, "data/orders", &i);
  ASSERT_TRUE(orders);
  // Only item and qty are in both the definition and the table.
  ASSERT_EQ(orders->find("columns")->as_array().size(), 2u);
  EXPECT_EQ(archive.entries[i].data, "bolt\t4\nnut\\nwasher\t\\N\n");
  EXPECT_EQ(testing::trailer_member(archive, i, "rows")->as_uint(), 2u);
  ASSERT_TRUE(entry_named(archive, "data/kvd_schema_tables", &i));
  EXPECT_EQ(testing::trailer_member(archive, i, "rows")->as_uint(), 1u);  // the view's definition is not kept

  ASSERT_EQ(server_->run_sql("CREATE EXTENSION timescaledb", project_id), "");
  auto second = backup({BackupPart::users});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(read().manifest.find("timescale")->as_bool());
}

TEST_F(RealServerBackup, ARowSecurityTableFailsInsteadOfBeingReadInPart) {
  // The policy shows row 1 and hides row 2, so a filtered read would succeed with half the table.
  // PostgreSQL exempts superusers from policies, so the refusal expected below depends on the
  // backup not reading with the login's superuser rights.
  ASSERT_EQ(server_->run_sql(R"(
CREATE ROLE project_owner;
CREATE TABLE kvd_alarms (alarm_no int, alarm_id text, name text, deleted boolean);
INSERT INTO kvd_alarms VALUES (1, 'a', 'seen', false), (2, 'b', 'hidden', false);
ALTER TABLE kvd_alarms OWNER TO project_owner;
ALTER TABLE kvd_alarms ENABLE ROW LEVEL SECURITY;
CREATE POLICY only_first ON kvd_alarms USING (alarm_no = 1);
)",
                             project_id),
            "");
  auto r = backup({BackupPart::alarms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BackupErrorKind::Database);
  EXPECT_TRUE(r.error().text().starts_with("Kelvando Database error 42501: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(request.archive_path));
  EXPECT_FALSE(fs::exists(partial_file_name(request.archive_path)));
  // Roles belong to the whole server and survive the dropping of a database. DROP OWNED comes
  // first, in the database that holds the table, because PostgreSQL will not drop a role that
  // still owns something.
  server_->run_sql("DROP OWNED BY project_owner; DROP ROLE project_owner", project_id);
}

TEST_F(RealServerBackup, ARestoreHoldingTheLockStopsEveryBackup) {
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. run_task finishes the coroutine within that time; storing the task to
  // run it later would leave the captures dangling.
  auto outcome = testing::run_task([&]() -> awaitable<Result<BackupOutcome, BackupError>> {
    db::DbEndpoint endpoint{server_->host(), server_->port(), std::chrono::seconds(10)};
    db::DbLogin login{server_->superuser(), server_->superuser_password()};
    // PostgreSQL keeps advisory locks per database, so the holder must connect to the same
    // database in which the backup asks for the lock.
    auto holder = co_await db::connect_database(endpoint, login, "postgres");
    if (!holder) co_return BackupError::database(holder.error().db.text());
    std::vector<std::optional<std::string>> params{project_id};
    // This lock belongs to the session, not to a transaction, so it stays held while holder is
    // connected.
    auto locked = co_await holder->query("SELECT pg_advisory_lock(hashtext('kvd-restore:' || $1))", params);
    if (!locked) co_return BackupError::database(locked.error().text);
    request.parts = {BackupPart::folder};
    // Awaited here rather than after the coroutine, so that holder, and with it the lock, lives
    // until the backup has given its answer.
    co_return co_await perform_backup(request, *connector);
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "A restore of this project is running; try again when it has finished");
  EXPECT_FALSE(fs::exists(request.archive_path));
  EXPECT_FALSE(fs::exists(partial_file_name(request.archive_path)));

  // Released with its connection: the next backup goes through.
  auto after = backup({BackupPart::folder, BackupPart::users});
  ASSERT_TRUE(after) << after.error().text();
}

}  // namespace
}  // namespace kd::backup
