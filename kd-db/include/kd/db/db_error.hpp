// The errors of the database client: DbError (whose text users see), the PostgreSQL client's error with its
// causes, and the failures of a connect.
#pragma once

#include "kd/io_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kd::db {

// The inner error of the login guard's I/O error: the server asked for a password method other than
// SCRAM-SHA-256. Recognised by the flag that carries it, never by its text.
struct InsecureAuth {
  static constexpr std::string_view text = "the database server asked for a password method other than SCRAM-SHA-256";
  static constexpr std::string_view debug_text = "InsecureAuth";
};

// An I/O error that may carry an InsecureAuth as its inner error, and what the client found wrong when the
// kind's text alone would not say it ("invalid data" of a refused login step).
struct IoCause {
  IoError error;
  bool insecure_auth = false;
  std::string detail;
};

// The guard's error: kind "permission denied" with an InsecureAuth inside.
IoCause make_insecure_auth_error();

// An error the server sent: its SQLSTATE and primary message.
struct ServerError {
  std::string code;
  std::string message;
};

// An error of the PostgreSQL client: its own text, the server's error when there is one, and the I/O error
// beneath it (a socket failure or the login guard) when there is one.
struct ClientError {
  std::string text;
  std::optional<ServerError> server;
  std::optional<IoCause> io;
};

class DbError {
 public:
  enum class Kind { invalid, unreachable, login_rejected, insecure_auth, server };

  static DbError invalid(std::string text);
  static DbError unreachable(std::string reason);
  static DbError login_rejected();
  static DbError insecure_auth();
  static DbError server(std::string code, std::string message);

  Kind kind() const { return kind_; }
  // The text of an invalid error, the reason of an unreachable one, the message of a server error.
  const std::string& detail() const { return detail_; }
  // The SQLSTATE of a server error.
  const std::string& code() const { return code_; }
  std::string text() const;

 private:
  Kind kind_ = Kind::invalid;
  std::string detail_;
  std::string code_;
};

// The failure of connect_scram_only.
struct ScramConnectError {
  enum class Kind { io, timeout, postgres };
  Kind kind = Kind::io;
  IoError io;           // kind io
  ClientError client;   // kind postgres
};

// The failure of connect_database: the database does not exist, or another error.
struct ConnectError {
  bool no_database = false;
  DbError db;
};

DbError map_connect_error(const ScramConnectError& error);
DbError map_postgres_error(const ClientError& error);
std::string describe_connect_failure(const ClientError& error);
// The short lower-case description of an I/O error's kind ("connection refused", "invalid data").
std::string io_reason(const IoError& error);

}  // namespace kd::db
