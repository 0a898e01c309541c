// DbError texts and the mapping of client and connect failures onto them.
#include "kd/db/db_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kd::db {
namespace {

TEST(DbErrorTest, DisplayTexts) {
  struct Case {
    DbError error;
    std::string text;
  } cases[] = {
      {DbError::invalid("Invalid project id for the database name"), "Invalid project id for the database name"},
      {DbError::unreachable("connection refused"), "Kelvando Database server is unreachable (connection refused)"},
      {DbError::login_rejected(), "Kelvando Database rejected the runtime's login"},
      {DbError::insecure_auth(),
       "The server at the Kelvando Database address asked for a password method other than SCRAM-SHA-256; the "
       "login was not sent"},
      {DbError::server("42P01", "relation \"x\" does not exist"),
       "Kelvando Database error 42P01: relation \"x\" does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(DbErrorTest, ServerErrorsAndCauses) {
  auto server = [](std::string code, std::string message) {
    return ClientError{"libpq text", ServerError{std::move(code), std::move(message)}, std::nullopt};
  };
  EXPECT_EQ(map_postgres_error(server("28P01", "password authentication failed")).kind(),
            DbError::Kind::login_rejected);
  EXPECT_EQ(map_postgres_error(server("28000", "no pg_hba.conf entry")).kind(), DbError::Kind::login_rejected);
  // Line breaks, tabs and C1 controls are removed; the message is cut to 200 characters.
  EXPECT_EQ(map_postgres_error(server("XX000", "line one\nline\ttwo\u0085!")).text(),
            "Kelvando Database error XX000: line onelinetwo!");
  auto cut = map_postgres_error(server("XX000", std::string(150, 'a') + std::string(100, 'b')));
  EXPECT_EQ(cut.detail(), std::string(150, 'a') + std::string(50, 'b'));
  std::string two_byte;
  for (int i = 0; i < 250; ++i) two_byte += "\xC3\xA4";
  EXPECT_EQ(map_postgres_error(server("XX000", two_byte)).detail().size(), 400u);  // 200 characters

  struct Reason {
    ClientError error;
    std::string reason;
  } reasons[] = {
      {ClientError{"server closed the connection unexpectedly", {}, IoCause{IoError::from_errno(ECONNRESET), false}},
       "connection reset"},
      {ClientError{"timeout expired", {}, {}}, "connection timed out"},
      {ClientError{"the read timed out", {}, {}}, "connection timed out"},
      {ClientError{"server closed the connection unexpectedly", {}, {}}, "connection failed"},
      {ClientError{"Timeout", {}, {}}, "connection failed"},  // the test is case-sensitive
  };
  for (const auto& r : reasons) {
    EXPECT_EQ(describe_connect_failure(r.error), r.reason) << r.error.text;
    EXPECT_EQ(map_postgres_error(r.error).text(), "Kelvando Database server is unreachable (" + r.reason + ")");
  }
}

TEST(DbErrorTest, ConnectFailures) {
  ScramConnectError io;
  io.io = IoError::from_errno(ECONNREFUSED);
  EXPECT_EQ(map_connect_error(io).text(), "Kelvando Database server is unreachable (connection refused)");
  ScramConnectError timeout;
  timeout.kind = ScramConnectError::Kind::timeout;
  EXPECT_EQ(map_connect_error(timeout).text(), "Kelvando Database server is unreachable (connection timed out)");
  ScramConnectError guard;
  guard.kind = ScramConnectError::Kind::postgres;
  guard.client = ClientError{"server closed the connection unexpectedly", {}, make_insecure_auth_error()};
  EXPECT_EQ(map_connect_error(guard).kind(), DbError::Kind::insecure_auth);
  // The same text without the marker is only a permission problem: recognised by type, never by text.
  guard.client.io->insecure_auth = false;
  EXPECT_EQ(map_connect_error(guard).text(), "Kelvando Database server is unreachable (permission denied)");
  EXPECT_EQ(make_insecure_auth_error().error.text(),
            "the database server asked for a password method other than SCRAM-SHA-256");
}

}  // namespace
}  // namespace kd::db
