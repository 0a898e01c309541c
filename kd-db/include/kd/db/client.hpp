// The Kelvando Database client: SCRAM-only logins over TCP, simple and parameterised text queries and
// COPY TO STDOUT, on the caller's Asio executor.
#pragma once

#include "kd/async.hpp"
#include "kd/db/db_error.hpp"
#include "kd/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::db {

// Where to connect. `timeout` bounds resolution, the TCP connection and the login together.
struct DbEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout{10'000};
};

struct DbLogin {
  std::string user;
  std::string password;
};

// The whole input of one connect; it borrows its texts, which must live until the connect ends.
struct DbConnectConfig {
  std::chrono::milliseconds timeout{10'000};
  std::string_view host;
  std::string_view user;
  std::string_view password;
  std::string_view dbname;
  std::string_view application_name;
  std::uint16_t port = 0;
};

inline constexpr std::string_view runtime_application_name = "Kelvando Runtime";

// One row of a result; a NULL column is nullopt.
using Row = std::vector<std::optional<std::string>>;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Receives the bytes of a COPY TO STDOUT in chunks (whole rows each); false stops the copy, and the
// connection with it.
using CopySink = std::function<bool(std::string_view chunk)>;

class Connection;

// A logged-in connection. Used from one coroutine at a time; dropping it closes the connection.
class Client {
 public:
  explicit Client(std::unique_ptr<Connection> connection);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One or more statements as one simple query; the rows of the last statement that returned any.
  awaitable<Result<QueryResult, ClientError>> simple_query(std::string sql);
  // One statement with $1, $2, ... as text parameters (nullopt is NULL), results as text.
  awaitable<Result<QueryResult, ClientError>> query(std::string sql, std::vector<std::optional<std::string>> params);
  // Runs a "COPY ... TO STDOUT" statement and hands its data to `sink`; the number of bytes copied.
  awaitable<Result<std::uint64_t, ClientError>> copy_out(std::string sql, CopySink sink);
  // Ends the session (a terminate message, then the sockets close).
  void close();
  bool is_open() const;

 private:
  std::unique_ptr<Connection> connection_;
};

// Connects and logs in; any password method other than SCRAM-SHA-256 ends the connection before the
// password is sent. Must run on an executor with timers; the connection's driver task runs there too.
awaitable<Result<Client, ScramConnectError>> connect_scram_only(const DbConnectConfig& config);

// connect_scram_only with the application name "Kelvando Runtime"; a missing database is NoDatabase.
awaitable<Result<Client, ConnectError>> connect_database(const DbEndpoint& endpoint, const DbLogin& login,
                                                         std::string_view database);

// A text as an SQL string literal (the connection sets standard_conforming_strings=on).
std::string quote_sql_literal(std::string_view text);
// A text as an SQL identifier in double quotes.
std::string quote_sql_identifier(std::string_view text);

}  // namespace kd::db
