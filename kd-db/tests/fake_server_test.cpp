// connect_scram_only against a scripted server: the guard's verdicts on auth requests, malformed lengths,
// reads of one byte, a close mid-login, the SCRAM exchange a hostile server leads, a silent server,
// addresses in brackets and the relay's error record.
#include "async_run.hpp"
#include "kd/db/testing/fake_server.hpp"
#include "kd/db/client.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kd::db {
namespace {

using testing::Bytes;
using testing::FakeServer;

struct Outcome {
  bool connected = false;
  DbError error;
};

Outcome connect_to(std::string host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::string database = "postgres") {
  asio::io_context io;
  DbConnectConfig config;
  config.timeout = timeout;
  config.host = host;
  config.port = port;
  config.user = "kelvando_admin";
  config.password = "secret-password";
  config.dbname = database;
  config.application_name = "fake server test";
  return testing::run_on_io(io, [&]() -> awaitable<Outcome> {
    auto client = co_await connect_scram_only(config);
    if (!client) co_return Outcome{false, map_connect_error(client.error())};
    client->close();
    co_return Outcome{true, DbError::invalid("")};
  }());
}

using testing::bytes_of;

TEST(FakeServerTest, OnlySaslRequestsReachTheClient) {
  struct Case {
    std::string name;
    Bytes script;
    FakeServer::Pace pace;
    bool connects;
  } cases[] = {
      {"MD5", testing::auth_request(5, {1, 2, 3, 4}), FakeServer::Pace::at_once, false},
      {"MD5, one byte per read", testing::auth_request(5, {1, 2, 3, 4}), FakeServer::Pace::byte_by_byte, false},
      {"clear text", testing::auth_request(3), FakeServer::Pace::at_once, false},
      {"Kerberos", testing::auth_request(2), FakeServer::Pace::at_once, false},
      {"GSSAPI", testing::auth_request(7), FakeServer::Pace::at_once, false},
      {"SSPI", testing::auth_request(9), FakeServer::Pace::at_once, false},
      {"unknown", testing::auth_request(99), FakeServer::Pace::at_once, false},
      {"SASL without SCRAM-SHA-256", testing::auth_request(10, bytes_of(std::string("SCRAM-SHA-256-PLUS\0\0", 20))),
       FakeServer::Pace::at_once, false},
      {"trust", testing::logged_in(), FakeServer::Pace::at_once, true},
      {"trust, one byte per read", testing::logged_in(), FakeServer::Pace::byte_by_byte, true},
  };
  for (const auto& c : cases) {
    FakeServer server(c.script, c.pace, /*close_after_script=*/false);
    ASSERT_TRUE(server.ok());
    auto outcome = connect_to("127.0.0.1", server.port());
    EXPECT_EQ(outcome.connected, c.connects) << c.name << ": " << outcome.error.text();
    if (!c.connects) {
      EXPECT_EQ(outcome.error.kind(), DbError::Kind::insecure_auth) << c.name << ": " << outcome.error.text();
    }
    EXPECT_TRUE(server.got_startup()) << c.name;
    EXPECT_FALSE(server.received_type('p')) << c.name << ": a password message was sent";
  }
}

TEST(FakeServerTest, MessageLengths) {
  auto notice = [](std::uint32_t length) {
    return testing::message('N', length, Bytes(length >= 4 ? length - 4 : 0, 'a'));
  };
  struct Case {
    std::uint32_t length;
    bool invalid;
  } cases[] = {{3, true}, {4, false}, {65536, false}, {65537, true}};
  for (const auto& c : cases) {
    FakeServer server(testing::join({notice(c.length), testing::logged_in()}), FakeServer::Pace::at_once, false);
    auto outcome = connect_to("127.0.0.1", server.port());
    bool invalid = !outcome.connected && outcome.error.text() == "Kelvando Database server is unreachable (invalid data)";
    EXPECT_EQ(invalid, c.invalid) << "length " << c.length << ": " << outcome.error.text();
  }
}

TEST(FakeServerTest, FailuresOfTheLogin) {
  Bytes sasl = testing::auth_request(10, {'S', 'C', 'R', 'A', 'M', '-', 'S', 'H', 'A', '-', '2', '5', '6', 0, 0});
  struct Case {
    std::string name;
    Bytes script;
    std::string text;
  } cases[] = {
      {"close mid-login", Bytes(sasl.begin(), sasl.begin() + 6),
       "Kelvando Database server is unreachable (connection failed)"},
      {"password rejected", testing::error_response('E', "28P01", "password authentication failed for user"),
       "Kelvando Database rejected the runtime's login"},
      {"other server error", testing::error_response('E', "53300", "sorry, too many clients already"),
       "Kelvando Database error 53300: sorry, too many clients already"},
  };
  for (const auto& c : cases) {
    FakeServer server(c.script, FakeServer::Pace::at_once, /*close_after_script=*/true);
    auto outcome = connect_to("127.0.0.1", server.port());
    EXPECT_FALSE(outcome.connected) << c.name;
    EXPECT_EQ(outcome.error.text(), c.text) << c.name;
  }
}

TEST(FakeServerTest, ScramExchangeOfAHostileServer) {
  const std::string invalid = "Kelvando Database server is unreachable (invalid data: ";
  const std::string malformed = invalid + "the server's SCRAM-SHA-256 message is malformed)";
  auto first = [](std::string salt, std::string count, std::string nonce_tail = "srv") {
    return [=](const std::string& nonce) { return "r=" + nonce + nonce_tail + ",s=" + salt + ",i=" + count; };
  };
  const Bytes wrong_signature = testing::auth_request(12, bytes_of("v=" + std::string(43, 'A') + "="));
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> server_first;
    Bytes after_final;
    std::chrono::milliseconds timeout;
    std::string text;
    bool final_sent;
  } cases[] = {
      {"a count beyond the limit is refused before any work", first("c2FsdA==", "100000000"), {},
       std::chrono::seconds(10),
       invalid + "the server asked for 100000000 SCRAM-SHA-256 iterations; at most 10000000 are accepted)", false},
      {"a count beyond any number", first("c2FsdA==", "99999999999999999999999"), {}, std::chrono::seconds(10),
       invalid + "the server asked for 99999999999999999999999 SCRAM-SHA-256 iterations; at most 10000000 are "
                 "accepted)",
       false},
      {"a count at the limit is cut by the time-out", first("c2FsdA==", "10000000"), {},
       std::chrono::milliseconds(300), "Kelvando Database server is unreachable (connection timed out)", false},
      {"no iterations", first("c2FsdA==", "0"), {}, std::chrono::seconds(10), malformed, false},
      {"a count that is no number", first("c2FsdA==", "12x"), {}, std::chrono::seconds(10), malformed, false},
      {"a salt that is not base64", first("c2F*dA==", "4096"), {}, std::chrono::seconds(10), malformed, false},
      {"a nonce that does not extend the client's", [](const std::string&) { return "r=other,s=c2FsdA==,i=4096"; },
       {}, std::chrono::seconds(10), malformed, false},
      {"an attribute before the nonce",
       [](const std::string& nonce) { return "m=ext,r=" + nonce + "srv,s=c2FsdA==,i=4096"; }, {},
       std::chrono::seconds(10), malformed, false},
      {"a wrong server signature", first("c2FsdA==", "4096"), testing::join({wrong_signature, testing::logged_in()}),
       std::chrono::seconds(10),
       invalid + "the server's SCRAM-SHA-256 signature is wrong: it does not know the password)", true},
      {"authentication OK without the server's proof", first("c2FsdA==", "4096"), testing::logged_in(),
       std::chrono::seconds(10),
       invalid + "the server ended the SCRAM-SHA-256 exchange without proving that it knows the password)", true},
  };
  for (const auto& c : cases) {
    testing::ScramServer script{c.server_first, c.after_final};
    FakeServer server(script.dialogue());
    ASSERT_TRUE(server.ok());
    auto outcome = connect_to("127.0.0.1", server.port(), c.timeout);
    EXPECT_FALSE(outcome.connected) << c.name;
    EXPECT_EQ(outcome.error.text(), c.text) << c.name;
    (void)server.received();  // the server's end
    EXPECT_EQ(script.final_sent, c.final_sent) << c.name;
  }
}

TEST(FakeServerTest, MissingDatabaseAfterAuthenticationOk) {
  FakeServer server(testing::join({testing::auth_request(0), testing::error_response('E', "3D000", "no such db")}),
                    FakeServer::Pace::at_once, true);
  asio::io_context io;
  DbEndpoint endpoint{"127.0.0.1", server.port(), std::chrono::seconds(10)};
  DbLogin login{"u", "p"};
  auto result = testing::run_on_io(io, connect_database(endpoint, login, "KDP_missing"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().no_database);
}

TEST(FakeServerTest, SilentServerTimesOut) {
  FakeServer server({}, FakeServer::Pace::at_once, false, false, /*answer=*/false);
  auto started = std::chrono::steady_clock::now();
  auto outcome = connect_to("127.0.0.1", server.port(), std::chrono::milliseconds(300));
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.error.text(), "Kelvando Database server is unreachable (connection timed out)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(FakeServerTest, RefusedPort) {
  std::uint16_t port;
  {
    FakeServer closed(testing::logged_in(), FakeServer::Pace::at_once, true);
    port = closed.port();
    (void)connect_to("127.0.0.1", port);  // takes its one connection; the listener then closes
  }
  auto outcome = connect_to("127.0.0.1", port);
  EXPECT_EQ(outcome.error.text(), "Kelvando Database server is unreachable (connection refused)");
}

TEST(FakeServerTest, Ipv6LoopbackInBrackets) {
  for (std::string host : {"::1", "[::1]", "[[::1]]"}) {
    FakeServer server(testing::logged_in(), FakeServer::Pace::at_once, false, /*ipv6=*/true);
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    auto outcome = connect_to(host, server.port());
    EXPECT_TRUE(outcome.connected) << host << ": " << outcome.error.text();
  }
}

}  // namespace
}  // namespace kd::db

namespace kd::db {
namespace {

TEST(FakeServerTest, EnvironmentThatWouldRedirectTheLoginIsRefused) {
  for (const char* variable : {"PGHOSTADDR", "PGSERVICE"}) {
    ::setenv(variable, "127.0.0.2", 1);
    auto outcome = connect_to("127.0.0.1", 9);  // refused before any connection is tried
    ::unsetenv(variable);
    EXPECT_FALSE(outcome.connected) << variable;
    EXPECT_EQ(outcome.error.text(), "Kelvando Database server is unreachable (connection failed)") << variable;
  }
  // Other PG* settings are overridden, not refused.
  FakeServer server(testing::logged_in(), FakeServer::Pace::at_once, false);
  ::setenv("PGSSLMODE", "require", 1);
  ::setenv("PGHOST", "/nonexistent", 1);
  auto outcome = connect_to("127.0.0.1", server.port());
  ::unsetenv("PGSSLMODE");
  ::unsetenv("PGHOST");
  EXPECT_TRUE(outcome.connected) << outcome.error.text();
}

}  // namespace
}  // namespace kd::db
