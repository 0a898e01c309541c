// What the backup needs of a database connection: connect, statements with text parameters and COPY out.
// The Manager binds it to its database client; tests bind it to a fake or to a real server.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::backup {

// Where the project's databases are; backups wait at most 10 s for each connect.
inline constexpr std::chrono::seconds backup_connect_timeout{10};
struct DbTarget {
  std::string host;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout = backup_connect_timeout;
};

// A failed connect: the database does not exist, or the client error's display text.
struct DbConnectFailure {
  bool no_database = false;
  std::string text;
};

// A row of a result, each value as the server's text, none for NULL.
using DbRow = std::vector<std::optional<std::string>>;

// Receives a COPY's data in the pieces the server sent.
using CopySink = std::function<bool(std::string_view chunk)>;

// One open connection. Every error is the display text of the database client's error. Dropping the
// session closes the connection.
class BackupDbSession {
 public:
  virtual ~BackupDbSession() = default;
  // A simple query, possibly of several statements; rows are not kept.
  virtual awaitable<Result<void, ErrorText>> execute(std::string sql) = 0;
  // One statement with text parameters $1, $2, ...; all its rows.
  virtual awaitable<Result<std::vector<DbRow>, ErrorText>> query(std::string sql, std::vector<std::string> params) = 0;
  // Runs "COPY ... TO STDOUT" and hands each piece of its data to `sink` as it arrives; false from the sink
  // stops the copy (and may close the connection).
  virtual awaitable<Result<void, ErrorText>> copy_out(std::string sql, CopySink sink) = 0;
};

// Opens sessions as the database administrator.
class BackupDbConnector {
 public:
  virtual ~BackupDbConnector() = default;
  virtual awaitable<Result<std::unique_ptr<BackupDbSession>, DbConnectFailure>> connect(DbTarget target,
                                                                                        std::string database) = 0;
};

}  // namespace kd::backup
