// Queries and COPY over a logged-in connection, with libpq in non-blocking mode and its socket on Asio.
#include "kd/db/client.hpp"

#include "connection.hpp"

#include <unistd.h>

namespace kd::db {

namespace {

// A COPY chunk is handed on once it holds this much (whole rows; the last one may be shorter).
constexpr std::size_t copy_chunk_bytes = 1 << 20;

ClientError closed_error() { return ClientError{"the connection is closed", std::nullopt, std::nullopt}; }

struct ResultDeleter {
  void operator()(PGresult* r) const { pq().clear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

QueryResult read_rows(const PGresult* res) {
  QueryResult out;
  int columns = pq().nfields(res), rows = pq().ntuples(res);
  for (int c = 0; c < columns; ++c) out.columns.emplace_back(pq().fname(res, c));
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // libpq returns an empty string for a NULL value as well, so only this test tells the two
      // apart.
      if (pq().getisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(pq().getvalue(res, r, c), static_cast<std::size_t>(pq().getlength(res, r, c))));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Reads every result of the command sent; the rows of the last that had any, or the first error.
awaitable<Result<QueryResult, ClientError>> collect_results(Connection& c) {
  QueryResult out;
  std::optional<ClientError> failed;
  // Reads on after an error until libpq returns null, because it accepts no new command before
  // that.
  for (;;) {
    KD_CO_CHECK(co_await c.wait_result());
    ResultPtr res(pq().getResult(c.pg()));
    if (!res) break;
    switch (pq().resultStatus(res.get())) {
      case PGRES_TUPLES_OK:
      // Each result with rows replaces the one before: "SELECT 1; SELECT 2" yields only the 2. A
      // later command without rows leaves it in place.
      case PGRES_SINGLE_TUPLE: out = read_rows(res.get()); break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_IN:
      case PGRES_COPY_BOTH:
        // Not a COPY this call can serve: the connection cannot go on, so it ends.
        if (!failed) failed = ClientError{"a COPY was started by a plain query", std::nullopt, std::nullopt};
        c.close();
        co_return *failed;
      default:
        if (!failed) failed = c.error(res.get());
    }
  }
  // An error in any statement wins over rows already read.
  if (failed) co_return *failed;
  co_return out;
}

}  // namespace

std::string libpq_message(const PGconn* pg) {
  std::string text = pg ? pq().errorMessage(pg) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Connection::Connection(PGconn* pg, std::shared_ptr<LoginRelay> relay, asio::any_io_executor executor)
    : pg_(pg), relay_(std::move(relay)), socket_(std::move(executor)) {}

Connection::~Connection() { close(); }

// Closes the duplicate descriptor first, then tells the relay, then lets libpq finish. With pg_
// null a second call skips the relay and libpq, so an explicit close may be followed by the
// destructor.
void Connection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  watched_fd_ = -1;
  if (pg_) {
    relay_->note_client_close();
    pq().finish(pg_);  // sends the terminate message; the relay ends when libpq's socket closes
    pg_ = nullptr;
  }
}

awaitable<bool> Connection::wait(bool for_write) {
  if (!pg_) co_return false;
  int fd = pq().socket(pg_);
  if (fd < 0) co_return false;
  if (fd != watched_fd_) {
    boost::system::error_code ec;
    socket_.close(ec);
    // Asio gets a duplicate because it closes what it owns, while libpq must keep its own
    // descriptor. Both refer to the same socket, so readiness is the same.
    int copy = ::dup(fd);
    if (copy < 0) co_return false;
    socket_.assign(copy, ec);
    if (ec) {
      ::close(copy);
      co_return false;
    }
    watched_fd_ = fd;
  }
  auto [ec] = co_await socket_.async_wait(
      for_write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
      as_tuple_awaitable);
  // False also covers a wait that was cancelled because socket_ was closed.
  co_return !ec;
}

awaitable<Result<void, ClientError>> Connection::flush() {
  Result<void, ClientError> outcome;
  for (;;) {
    if (!pg_) {
      outcome = closed_error();
      break;
    }
    int r = pq().flush(pg_);
    // 0 means all is sent, 1 that data is still queued and -1 a failure.
    if (r == 0) break;
    // Wait for room to write, reading meanwhile so that the server is never stuck on its own output.
    if (r < 0 || !co_await wait(true) || pq().consumeInput(pg_) == 0) {
      outcome = error();
      break;
    }
  }
  co_return outcome;
}

awaitable<Result<void, ClientError>> Connection::wait_result() {
  Result<void, ClientError> outcome;
  for (;;) {
    if (!pg_) {
      outcome = closed_error();
      break;
    }
    // Once libpq is not busy, the caller's getResult cannot block the executor's thread.
    if (!pq().isBusy(pg_)) break;
    if (!co_await wait(false) || pq().consumeInput(pg_) == 0) {
      outcome = error();
      break;
    }
  }
  co_return outcome;
}

// The text is the result's message if it has one, else the connection's, else a fixed sentence.
// The relay's failure is attached in each case, so a login that the guard stopped can be
// recognised by its flag and not by the text.
ClientError Connection::error(const PGresult* result) const {
  ClientError e;
  e.text = libpq_message(pg_);
  if (result) {
    const char* code = pq().resultErrorField(result, PG_DIAG_SQLSTATE);
    const char* message = pq().resultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (code) e.server = ServerError{code, message ? message : ""};
    const char* text = pq().resultErrorMessage(result);
    if (text && *text) e.text = text;
  }
  e.io = relay_->failure();
  if (e.text.empty()) e.text = "the connection to the server was lost";
  return e;
}

Client::Client(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// The moves and the destructor are defaulted here because Connection is only declared in the
// public header, and unique_ptr needs the complete type to delete it.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::close() {
  if (connection_) connection_->close();
}

// A moved-from client holds no connection and counts as closed.
bool Client::is_open() const { return connection_ && connection_->is_open(); }

awaitable<Result<QueryResult, ClientError>> Client::simple_query(std::string sql) {
  if (!is_open()) co_return closed_error();
  Connection& c = *connection_;
  if (!pq().sendQuery(c.pg(), sql.c_str())) co_return c.error();
  KD_CO_CHECK(co_await c.flush());
  co_return co_await collect_results(c);
}

awaitable<Result<QueryResult, ClientError>> Client::query(std::string sql,
                                                          std::vector<std::optional<std::string>> params) {
  if (!is_open()) co_return closed_error();
  Connection& c = *connection_;
  std::vector<const char*> values;
  values.reserve(params.size());
  // The pointers refer to `params`, which the coroutine owns by value; a null pointer is sent as
  // NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Without types the server infers them, without lengths each value is read up to its NUL, and
  // the final 0 asks for text results.
  if (!pq().sendQueryParams(c.pg(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0)) {
    co_return c.error();
  }
  KD_CO_CHECK(co_await c.flush());
  co_return co_await collect_results(c);
}

awaitable<Result<std::uint64_t, ClientError>> Client::copy_out(std::string sql, CopySink sink) {
  if (!is_open()) co_return closed_error();
  Connection& c = *connection_;
  if (!pq().sendQuery(c.pg(), sql.c_str())) co_return c.error();
  KD_CO_CHECK(co_await c.flush());
  KD_CO_CHECK(co_await c.wait_result());
  ResultPtr first(pq().getResult(c.pg()));
  if (!first || pq().resultStatus(first.get()) != PGRES_COPY_OUT) {
    // The error is taken before the result is cleared and before further reads change libpq's
    // message.
    ClientError failed = first ? c.error(first.get()) : c.error();
    // After a server error the remaining results are read, so the connection stays usable. Any
    // other result, such as the rows of a SELECT, closes it.
    if (!first || pq().resultStatus(first.get()) == PGRES_FATAL_ERROR) {
      first.reset();
      (void)co_await collect_results(c);  // the rest up to ReadyForQuery
    } else {
      failed = ClientError{"the statement is not a COPY TO STDOUT", std::nullopt, std::nullopt};
      c.close();
    }
    co_return failed;
  }
  first.reset();
  std::uint64_t total = 0;
  std::string chunk;
  // The spare 64 KiB take the row that crosses the limit: a chunk of 1,048,575 bytes plus a row of
  // 1,024 goes out as 1,049,599 without growing the buffer.
  chunk.reserve(copy_chunk_bytes + 64 * 1024);
  for (;;) {
    char* row = nullptr;
    // The 1 asks for a non-blocking read: a positive number is the length of a row, 0 means none
    // is complete yet, -1 the end of the data and -2 an error.
    int n = pq().getCopyData(c.pg(), &row, 1);
    if (n > 0) {
      chunk.append(row, static_cast<std::size_t>(n));
      pq().freemem(row);
      total += static_cast<std::uint64_t>(n);
      if (chunk.size() >= copy_chunk_bytes) {
        if (!sink(chunk)) {
          // The server would go on sending rows, and they would stand in the way of the next
          // command, so a stopped copy ends the connection.
          c.close();
          co_return ClientError{"the copy was stopped", std::nullopt, std::nullopt};
        }
        chunk.clear();
      }
      continue;
    }
    if (n == 0) {
      if (!co_await c.wait(false) || pq().consumeInput(c.pg()) == 0) co_return c.error();
      continue;
    }
    if (n == -1) break;
    co_return c.error();
  }
  // Hands over the remainder below 1 MiB. A copy without data never calls the sink.
  if (!chunk.empty() && !sink(chunk)) {
    c.close();
    co_return ClientError{"the copy was stopped", std::nullopt, std::nullopt};
  }
  // The statement's final status comes only after the data, so a copy can still fail here although
  // the sink has received every chunk.
  KD_CO_TRY(auto rest, co_await collect_results(c));
  (void)rest;
  co_return total;
}

// Doubles single quotes: O'Brien becomes 'O''Brien'. Backslashes stay single, which is right only
// while standard_conforming_strings is on.
std::string quote_sql_literal(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\0') continue;  // the server holds no NUL in a text; libpq would cut the statement there
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

// Doubles double quotes: a"b becomes "a""b". The quotes also keep upper case, which the server
// would otherwise fold to lower case.
std::string quote_sql_identifier(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '\0') continue;
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace kd::db
