// The server check: up to 30 SCRAM logins 1 s apart, then SHOW shared_preload_libraries and server_version.
#include "database/server_check.hpp"

#include "kd/db/admin_password.hpp"
#include "kd/db/client.hpp"
#include "kd/text.hpp"

#include <fmt/format.h>

namespace kd::manager::database {

namespace {

// Logs in to the local server as the administrator, retrying until a login succeeds or the
// attempts run out, and then checks on that one connection that the TimescaleDB library is
// preloaded before asking for the version. The connect loop keeps only the text of its latest
// failure, which becomes the result when no login succeeds. The queries after it are not retried;
// the first error among them ends the check.
constexpr std::string_view check_host = "127.0.0.1";
constexpr std::string_view check_database = "postgres";
constexpr std::string_view check_application = "Kelvando Runtime Manager";
constexpr std::string_view timescale_library = "timescaledb";
constexpr std::string_view unreachable_text = "the Kelvando Database server is unreachable";

// No row, no column and SQL NULL all give an empty string, so callers cannot tell them apart.
std::string first_value(const db::QueryResult& result) {
  if (result.rows.empty() || result.rows.front().empty()) return "";
  return result.rows.front().front().value_or("");
}

// A query that must give exactly one row.
awaitable<Result<std::string, ErrorText>> show(db::Client& client, std::string sql) {
  auto result = co_await client.simple_query(std::move(sql));
  if (!result) co_return ErrorText::of(describe_admin_login_error(result.error()));
  if (result->rows.size() != 1) {
    co_return ErrorText::of(fmt::format("the Kelvando Database answered {} rows instead of one", result->rows.size()));
  }
  co_return first_value(*result);
}

}  // namespace

std::string describe_admin_login_error(const db::ClientError& error) {
  // The server's own answer comes first, as it proves that the server was reached; the unreachable
  // text is left for failures without one.
  if (error.server) {
    if (error.server->code == "28P01") {
      return "the Kelvando Database rejected the administrator login (the data folder was set up with another "
             "password: uninstall with --delete-data and install again)";
    }
    return fmt::format("{} ({})", error.server->message, error.server->code);
  }
  // What the login refused in the server's answers (an absurd SCRAM iteration count, say) is named.
  if (error.io && !error.io->detail.empty()) {
    return fmt::format("{} ({})", unreachable_text, db::describe_connect_failure(error));
  }
  return std::string(unreachable_text);
}

awaitable<Result<std::string, ErrorText>> check_database_server(std::uint16_t port, std::string password,
                                                                ServerCheckLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  std::string last;
  std::optional<db::Client> client;
  for (int attempt = 0; attempt < limits.attempts && !client; ++attempt) {
    db::DbConnectConfig config;
    config.timeout = limits.attempt_timeout;
    config.host = check_host;
    config.port = port;
    config.user = db::admin_role;
    // Copied, not moved, because a further attempt needs the password again.
    config.password = password;
    config.dbname = check_database;
    config.application_name = check_application;
    auto connected = co_await db::connect_scram_only(config);
    if (connected) {
      client.emplace(std::move(*connected));
      break;
    }
    const auto& failure = connected.error();
    // Only a failure of kind postgres has its client error examined; the others are summed up as
    // unreachable.
    if (failure.kind != db::ScramConnectError::Kind::postgres) {
      last = unreachable_text;
    } else if (failure.client.io && failure.client.io->insecure_auth) {
      last = "the server at the Kelvando Database address asked for a password method other than SCRAM-SHA-256; "
             "the login was not sent";
    } else {
      last = describe_admin_login_error(failure.client);
    }
    asio::steady_timer pause(executor, limits.pause);
    co_await pause.async_wait(as_tuple_awaitable);
  }
  if (!client) co_return ErrorText::of(last);

  auto libraries = co_await show(*client, "SHOW shared_preload_libraries");
  if (!libraries) co_return libraries.error();
  bool loaded = false;
  std::string_view list = *libraries;
  // Goes through the comma-separated list by whole trimmed names: "pg_stat_statements,
  // timescaledb" matches on the second pass, "timescaledb_x" would not. An empty setting takes one
  // pass and matches nothing.
  while (true) {
    std::size_t comma = list.find(',');
    if (trim_ascii_space(list.substr(0, comma)) == timescale_library) loaded = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!loaded) co_return ErrorText::of("TimescaleDB is not loaded by the Kelvando Database");
  auto version = co_await show(*client, "SHOW server_version");
  // Closed before version is looked at, so an error of the last query is returned just like a
  // value.
  client->close();
  co_return version;
}

}  // namespace kd::manager::database
