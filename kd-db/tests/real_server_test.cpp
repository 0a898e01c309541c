// The client against a real PostgreSQL 15 server on loopback: SCRAM logins (passwords through SASLprep), the
// refused password methods, trust, a missing database, queries, COPY, server errors and the end of the driver task.
#include "async_run.hpp"
#include "kd/db/client.hpp"
#include "kd/db/testing/postgres_tree.hpp"
#include "kd/db/testing/test_server.hpp"
#include "kd/log.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace kd::db {
namespace {

using testing::AuthMethod;

// Runs the client against a live server that is started once and shared by the tests built on this
// fixture. Each of them addresses that server by its host and port, runs coroutines to completion
// on the fixture's io context, and checks the results inside the coroutine or after it. The shared
// server must be up before a test body runs, which the per-test setup asserts. The last test
// stands outside the fixture: it builds a temporary PostgreSQL tree and starts a server of its own
// from it.
class RealServerTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the roles listed here are
  // there for every test that uses the fixture.
  static void SetUpTestSuite() {
    testing::TestServerOptions options;
    options.roles = {{"scram_user", "scram-pass", AuthMethod::scram_sha_256},
                     {"md5_user", "md5-pass", AuthMethod::md5},
                     {"password_user", "clear-pass", AuthMethod::password},
                     {"trust_user", "", AuthMethod::trust},
                     // SASLprep maps the no-break space to a space, the ligature to "fi", and composes "a" and
                     // the diaeresis; a line separator is prohibited and U+0221 unassigned in SASLprep's
                     // tables, so those passwords are taken as they are.
                     {"unicode_user", "Ko\u00a0\ufb01a\u0308", AuthMethod::scram_sha_256},
                     {"prohibited_user", "x\u2028y", AuthMethod::scram_sha_256},
                     {"unassigned_user", "d\u0221\u00a0x", AuthMethod::scram_sha_256}};
    std::string error;
    // Ownership passes from the returned smart pointer to the static one; a failed start leaves
    // null here and its reason in the error text.
    server_ = testing::TestServer::start(options, error).release();
    start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete start_error_;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
  // without checking it for null.
  void SetUp() override { ASSERT_NE(server_, nullptr) << *start_error_; }

  DbConnectConfig config(std::string_view user, std::string_view password, std::string_view db = "postgres") {
    DbConnectConfig c;
    c.timeout = std::chrono::seconds(10);
    // The host text is kept in the fixture, so it stays alive for the rest of the test even where
    // a config merely refers to it.
    host_ = server_->host();
    c.host = host_;
    c.port = server_->port();
    c.user = user;
    c.password = password;
    c.dbname = db;
    c.application_name = "real server test";
    return c;
  }

  static testing::TestServer* server_;
  static std::string* start_error_;
  std::string host_;
  // GoogleTest builds a new fixture object per test, so tests do not share this context, while the
  // runs within one test do.
  asio::io_context io_;
};
testing::TestServer* RealServerTest::server_ = nullptr;
std::string* RealServerTest::start_error_ = nullptr;

// The md5 and password roles log in with their right passwords, so only the method can be the
// reason for the refusal. The unicode password normalizes to "Ko fi" plus U+00E4, which is why
// both spellings get in and plain "Ko fia" does not. The unassigned case has a no-break space too:
// the spelling with an ordinary space is rejected, which shows that the whole password stays raw,
// not just the unassigned character.
TEST_F(RealServerTest, OnlyScramAndPasswordlessLoginsGetIn) {
  struct Case {
    std::string user, password;
    std::string outcome;  // "" when connected
  } cases[] = {
      {"scram_user", "scram-pass", ""},
      {"scram_user", "wrong", "Kelvando Database rejected the runtime's login"},
      {"nobody_here", "x", "Kelvando Database rejected the runtime's login"},
      {"md5_user", "md5-pass",
       "The server at the Kelvando Database address asked for a password method other than SCRAM-SHA-256; the "
       "login was not sent"},
      {"password_user", "clear-pass",
       "The server at the Kelvando Database address asked for a password method other than SCRAM-SHA-256; the "
       "login was not sent"},
      {"trust_user", "", ""},
      {"unicode_user", "Ko\u00a0\ufb01a\u0308", ""},
      {"unicode_user", "Ko fi\u00e4", ""},
      {"unicode_user", "Ko fia", "Kelvando Database rejected the runtime's login"},
      {"prohibited_user", "x\u2028y", ""},
      {"prohibited_user", "x y", "Kelvando Database rejected the runtime's login"},
      {"unassigned_user", "d\u0221\u00a0x", ""},
      {"unassigned_user", "d\u0221 x", "Kelvando Database rejected the runtime's login"},
  };
  for (const auto& c : cases) {
    auto cfg = config(c.user, c.password);
    // The captures live in the lambda object, not in the coroutine frame. That temporary lasts
    // until the end of this full expression, so the coroutine has to finish inside run_on_io.
    auto text = testing::run_on_io(io_, [&]() -> awaitable<std::string> {
      auto client = co_await connect_scram_only(cfg);
      if (!client) co_return map_connect_error(client.error()).text();
      auto rows = co_await client->simple_query("SELECT current_user");
      if (!rows) co_return "query failed: " + rows.error().text;
      // Being connected is not enough: the session must also belong to the requested role. The
      // empty text then matches the empty outcome in the table.
      co_return rows->rows.at(0).at(0).value_or("NULL") == c.user ? "" : "another user";
    }());
    EXPECT_EQ(text, c.outcome) << c.user << " " << c.password;
  }
}

TEST_F(RealServerTest, MissingDatabaseIsNoDatabase) {
  DbEndpoint endpoint{server_->host(), server_->port(), std::chrono::seconds(10)};
  DbLogin login{"scram_user", "scram-pass"};
  // The login is one that works elsewhere in this suite, so the database name is what makes this
  // connection fail.
  auto result = testing::run_on_io(io_, connect_database(endpoint, login, "KDP_does_not_exist"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().no_database);
}

// All steps share one connection, so their order matters: the copy that is stopped early closes it
// and has to stay last.
TEST_F(RealServerTest, QueriesCopyAndServerErrors) {
  auto cfg = config(server_->superuser(), server_->superuser_password());
  testing::run_on_io(io_, [&]() -> awaitable<int> {
    auto client = co_await connect_scram_only(cfg);
    EXPECT_TRUE(client);
    // ASSERT macros contain a plain return, which a coroutine may not have; hence EXPECT, followed
    // by an explicit co_return where going on makes no sense.
    if (!client) co_return 0;
    auto settings = co_await client->simple_query(
        "SHOW client_encoding; SHOW standard_conforming_strings; SELECT 'a' AS x, NULL::text AS y");
    EXPECT_TRUE(settings);
    if (settings) {
      // Of the three statements in the batch, the result holds the last one's columns and rows.
      // The two SHOW values are therefore queried again one by one below.
      EXPECT_EQ(settings->columns, (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(settings->rows.at(0).at(0), std::optional<std::string>("a"));
      EXPECT_EQ(settings->rows.at(0).at(1), std::nullopt);
    }
    auto encoding = co_await client->simple_query("SHOW client_encoding");
    EXPECT_EQ(encoding->rows.at(0).at(0).value_or(""), "UTF8");
    auto strings = co_await client->simple_query("SHOW standard_conforming_strings");
    EXPECT_EQ(strings->rows.at(0).at(0).value_or(""), "on");

    // Parameters and quoted literals carry any text unchanged, quotes and backslashes included.
    std::string tricky = "it's a \\ \"test\" ä";
    // The nullopt parameter is sent as SQL NULL, so the IS NULL column comes back as "t".
    std::vector<std::optional<std::string>> params{tricky, std::nullopt};
    auto param = co_await client->query("SELECT $1::text, $2::text IS NULL", params);
    EXPECT_TRUE(param);
    if (param) {
      EXPECT_EQ(param->rows.at(0).at(0).value_or(""), tricky);
      EXPECT_EQ(param->rows.at(0).at(1).value_or(""), "t");
    }
    auto literal = co_await client->simple_query("SELECT " + quote_sql_literal(tricky) + " AS " +
                                                 quote_sql_identifier("odd \"name\""));
    EXPECT_EQ(literal->rows.at(0).at(0).value_or(""), tricky);
    // The server reports the column name without its SQL quoting, so it must equal the raw text
    // given to quote_sql_identifier.
    EXPECT_EQ(literal->columns.at(0), "odd \"name\"");

    auto failed = co_await client->simple_query("SELECT 1/0");
    EXPECT_FALSE(failed);
    if (!failed) co_return 0;
    EXPECT_EQ(map_postgres_error(failed.error()).text(), "Kelvando Database error 22012: division by zero");
    // The connection is usable after a failed statement.
    auto after = co_await client->simple_query("SELECT 2");
    EXPECT_TRUE(after);

    // COPY: all rows arrive, in chunks of whole rows.
    std::string copied;
    std::size_t chunks = 0;
    // A row is its number, a tab, 100 x's and a newline, so row 1 takes 103 bytes and row 30000
    // takes 107; about 3.2 MB in all, enough for several chunks.
    auto bytes = co_await client->copy_out("COPY (SELECT g, repeat('x', 100) FROM generate_series(1, 30000) g) TO STDOUT",
                                           [&](std::string_view chunk) {
                                             ++chunks;
                                             EXPECT_EQ(chunk.back(), '\n');
                                             copied.append(chunk);
                                             return true;
                                           });
    EXPECT_TRUE(bytes);
    if (bytes) {
      // The returned count is the number of bytes handed to the callback.
      EXPECT_EQ(*bytes, copied.size());
    }
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 30000);
    EXPECT_TRUE(copied.starts_with("1\t" + std::string(100, 'x') + "\n"));
    auto bad_copy = co_await client->copy_out("COPY no_such_table TO STDOUT", [](std::string_view) { return true; });
    EXPECT_FALSE(bad_copy);
    if (!bad_copy) {
      // 42P01 is PostgreSQL's code for an undefined table. An error without a server part falls
      // back to an empty ServerError, so it fails this comparison instead of throwing.
      EXPECT_EQ(bad_copy.error().server.value_or(ServerError{}).code, "42P01");
    }
    // Returning false from the callback ends the copy early: the call reports an error and the
    // client is no longer open.
    auto stopped = co_await client->copy_out("COPY (SELECT generate_series(1, 300000)) TO STDOUT",
                                             [](std::string_view) { return false; });
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(client->is_open());
    co_return 0;
  }());
}

// Log lines collected by the installed sink; the mutex guards them, as the sink may be called
// while another thread counts.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(RealServerTest, DriverTaskWarnsOnlyWhenTheServerEndsTheConnection) {
  // Static storage lets the lambdas below use the capture without capturing it.
  static LogCapture capture;
  log::install([](std::string_view line) {
    std::lock_guard lock(capture.mutex);
    capture.lines.emplace_back(line);
  });
  auto cfg = config("scram_user", "scram-pass");
  // Both phrases must be in the same line: the second is the application name set by config(),
  // which ties the warning to this test's connections.
  auto count_warnings = [] {
    std::lock_guard lock(capture.mutex);
    return std::count_if(capture.lines.begin(), capture.lines.end(), [](const std::string& l) {
      return l.find("Kelvando Database connection closed") != std::string::npos &&
             l.find("real server test") != std::string::npos;
    });
  };
  testing::run_on_io(io_, [&]() -> awaitable<int> {
    auto client = co_await connect_scram_only(cfg);
    EXPECT_TRUE(client);
    // The client ends this connection itself, so no warning may follow.
    client->close();
    co_return 0;
  }());
  EXPECT_EQ(count_warnings(), 0);

  testing::run_on_io(io_, [&]() -> awaitable<int> {
    auto client = co_await connect_scram_only(cfg);
    EXPECT_TRUE(client);
    if (!client) co_return 0;
    auto pid = co_await client->simple_query("SELECT pg_backend_pid()");
    // The backend is terminated through the server helper, not through this client, so the client
    // sees its connection end from outside. An empty result means that the statement succeeded.
    std::string killed = server_->run_sql("SELECT pg_terminate_backend(" + pid->rows.at(0).at(0).value_or("0") + ")");
    EXPECT_EQ(killed, "");
    // Waiting on the timer hands the io context back for 300 ms, so the end of the connection can
    // be noticed before the next query is tried.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(use_awaitable);
    auto later = co_await client->simple_query("SELECT 1");
    EXPECT_FALSE(later);
    co_return 0;
  }());
  // The capture is not cleared in between, so this is the total for both connections: one warning
  // for the terminated one, and none added by the failed query after it.
  EXPECT_EQ(count_warnings(), 1);
  log::install({});
}

}  // namespace
}  // namespace kd::db

namespace kd::db {
namespace {

TEST(PostgresTreeTest, ServerFromTheTestTreeLoadsTheTimescaleStandIn) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kd-pg-tree-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so from here on the string holds the real directory
  // name.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::string error;
  auto tree = testing::make_postgres_tree(pattern, true, error);
  ASSERT_FALSE(tree.pg_dir.empty()) << error;
  testing::TestServerOptions options;
  options.bin_dir = tree.bin_dir();
  // PostgreSQL reads shared_preload_libraries only at server start, so it must be among the start
  // options and cannot be set by a later statement.
  options.settings = {"shared_preload_libraries = 'timescaledb'", "timescaledb.license = 'timescale'",
                      "timescaledb.telemetry_level = off", "timescaledb.max_background_workers = 16"};
  {
    // The inner block destroys the server before the tree it runs from is removed.
    auto server = testing::TestServer::start(options, error);
    ASSERT_NE(server, nullptr) << error;
    // Reading the values back shows that the running server took up the settings given at its
    // start.
    EXPECT_EQ(server->query_value("SHOW shared_preload_libraries"), "timescaledb");
    EXPECT_EQ(server->query_value("SHOW timescaledb.telemetry_level"), "off");
    EXPECT_EQ(server->query_value("SHOW timescaledb.max_background_workers"), "16");
    EXPECT_EQ(server->run_sql("CREATE EXTENSION timescaledb"), "");
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace kd::db
