// The server check against real servers: TimescaleDB among the preloaded libraries (or not), a wrong
// administrator password, a server that is not there, an administrator whose login is not SCRAM, and a
// scripted server at the port whose SCRAM exchange is refused.
#include "database/server_check.hpp"

#include "kd/db/testing/fake_server.hpp"
#include "kd/db/testing/postgres_tree.hpp"
#include "kd/db/testing/test_server.hpp"
#include "test_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace kd::manager::database {
namespace {

using db::testing::AuthMethod;

std::string check(std::uint16_t port, std::string password, int attempts = 2) {
  asio::io_context io;
  std::string outcome;
  ServerCheckLimits quick{attempts, std::chrono::milliseconds(10), std::chrono::milliseconds(2000)};
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto r = co_await check_database_server(port, password, quick);
        outcome = r ? "version " + *r : r.error().text();
      },
      asio::detached);
  io.run();
  return outcome;
}

TEST(ServerCheckTest, PreloadedLibrariesAndLogins) {
  manager::testing::TestDir dir;
  std::filesystem::permissions(dir.path, std::filesystem::perms(0755));  // the server runs unprivileged
  std::string error;
  auto tree = db::testing::make_postgres_tree(dir / "pg", true, error);
  ASSERT_FALSE(tree.pg_dir.empty()) << error;
  struct Case {
    std::string name;
    std::string preload;
    AuthMethod method;
    std::string password;
    std::string outcome;  // "version" for success
  } cases[] = {
      {"TimescaleDB among others, spaces around commas", " pg_stat_statements , timescaledb ", AuthMethod::scram_sha_256,
       "right", "version"},
      {"no TimescaleDB", "pg_stat_statements", AuthMethod::scram_sha_256, "right",
       "TimescaleDB is not loaded by the Kelvando Database"},
      {"another password", "timescaledb", AuthMethod::scram_sha_256, "wrong",
       "the Kelvando Database rejected the administrator login (the data folder was set up with another password: "
       "uninstall with --delete-data and install again)"},
      {"MD5 login", "timescaledb", AuthMethod::md5, "right",
       "the server at the Kelvando Database address asked for a password method other than SCRAM-SHA-256; the login "
       "was not sent"},
  };
  for (const auto& c : cases) {
    db::testing::TestServerOptions options;
    options.bin_dir = tree.bin_dir();
    options.roles = {{"kelvando_admin", "right", c.method}};
    options.settings = {"shared_preload_libraries = '" + c.preload + "'"};
    auto server = db::testing::TestServer::start(options, error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_EQ(server->run_sql("GRANT pg_read_all_settings TO kelvando_admin"), "");
    std::string outcome = check(server->port(), c.password);
    if (c.outcome == "version") {
      EXPECT_TRUE(outcome.starts_with("version 15.")) << c.name << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
  }
}

TEST(ServerCheckTest, NoServer) {
  // A port that was free a moment ago: the listener is closed again at once.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  EXPECT_EQ(check(port, "x"), "the Kelvando Database server is unreachable");
}

// Whatever listens at the Database's port while it is stopped cannot hold db-init with its key derivation:
// the count is refused at once, and the message says why.
TEST(ServerCheckTest, AnAbsurdIterationCountIsNamed) {
  db::testing::ScramServer script{[](const std::string& nonce) { return "r=" + nonce + "x,s=c2FsdA==,i=2000000000"; },
                                  {}};
  db::testing::FakeServer server(script.dialogue());
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(check(server.port(), "right", /*attempts=*/1),
            "the Kelvando Database server is unreachable (invalid data: the server asked for 2000000000 SCRAM-SHA-256 "
            "iterations; at most 10000000 are accepted)");
  (void)server.received();
  EXPECT_FALSE(script.final_sent);
}

}  // namespace
}  // namespace kd::manager::database
