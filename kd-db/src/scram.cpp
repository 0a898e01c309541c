// connect_scram_only: the time-out, the address, the TCP connection, the relay and libpq's login over it.
#include "kd/db/client.hpp"

#include "connection.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace kd::db {

namespace {

using tcp = asio::ip::tcp;

// A time-out beyond this is no time-out at all.
constexpr std::chrono::hours longest_timeout{24 * 365};

// This and the next constant reach libpq through data(), so they must stay NUL-terminated
// literals.
constexpr std::string_view client_encoding = "UTF8";
constexpr std::string_view session_options = "-c standard_conforming_strings=on";

ScramConnectError io_failure(IoError error) {
  ScramConnectError e;
  e.kind = ScramConnectError::Kind::io;
  e.io = std::move(error);
  return e;
}

ScramConnectError postgres_failure(ClientError error) {
  ScramConnectError e;
  e.kind = ScramConnectError::Kind::postgres;
  e.client = std::move(error);
  return e;
}

// Only the system category carries errno values. Asio's resolver and end-of-file errors have
// categories of their own, so just their message is kept.
IoError io_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::of_kind(IoKind::other, ec.message());
}

// Every "[" at the start and every "]" at the end removed.
std::string_view strip_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

// The settings that libpq would otherwise take from PG* variables (or, through PGSERVICE, a service file) and
// that could send the login anywhere but the relay; every other one is given explicitly.
std::optional<std::string> environment_redirect() {
  for (const char* variable : {"PGHOSTADDR", "PGSERVICE"}) {
    // An empty variable counts as not set.
    const char* value = std::getenv(variable);
    if (value && *value) {
      return fmt::format("the {} setting of the environment would send the database login elsewhere", variable);
    }
  }
  return std::nullopt;
}

// Closes what a connect opened unless it was handed on.
struct AttemptGuard {
  // Set only from the start of libpq's connect until a Connection has taken it over.
  PGconn* pg = nullptr;
  std::shared_ptr<LoginRelay> relay;
  ~AttemptGuard() {
    // The relay is closed before libpq's handle is finished, so its pending reads and writes end
    // too.
    if (relay) relay->close();
    if (pg) pq().finish(pg);
  }
};

awaitable<Result<std::vector<tcp::endpoint>, ScramConnectError>> candidates(std::string_view host_text,
                                                                            std::uint16_t port) {
  std::string host(strip_brackets(host_text));
  boost::system::error_code ec;
  // A literal address needs no lookup: "[::1]" loses its brackets, parses as ::1 and becomes the
  // only candidate.
  auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), as_tuple_awaitable);
  std::vector<tcp::endpoint> out;
  // An unknown name is treated as an empty answer and gets the EADDRNOTAVAIL below; other resolver
  // errors are returned as they are.
  if (rec == asio::error::host_not_found || rec == asio::error::no_data) rec = {};
  if (rec) co_return io_failure(io_error_of(rec));
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) {
    co_return io_failure(IoError::from_errno(EADDRNOTAVAIL));  // the database host could not be resolved
  }
  co_return out;
}

// Runs the steps in a fixed order: environment check, library, TCP connection, relay, then libpq's
// login through the relay. Each failure returns at once, and the locals close what has been opened
// so far.
awaitable<Result<Client, ScramConnectError>> attempt(const DbConnectConfig& config) {
  auto executor = co_await asio::this_coro::executor;
  if (auto redirect = environment_redirect()) co_return postgres_failure(ClientError{*redirect, {}, {}});
  // Must precede every use of pq(), including the one in AttemptGuard's destructor.
  if (auto lib = load_libpq(); !lib) co_return postgres_failure(ClientError{lib.error(), {}, {}});
  KD_CO_TRY(auto endpoints, co_await candidates(config.host, config.port));
  tcp::socket socket(executor);
  IoError last;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    // Each endpoint gets a fresh socket, because one whose connect failed is not reused.
    socket = tcp::socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, as_tuple_awaitable);
    if (!ec) {
      connected = true;
      break;
    }
    // The time-out cancelled this attempt, so the remaining endpoints are not tried.
    if (ec == asio::error::operation_aborted) co_return io_failure(io_error_of(ec));
    // If no endpoint answers, the error of the last one is reported.
    last = io_error_of(ec);
  }
  if (!connected) co_return io_failure(last);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  // Declared before `connection`, so on a failure it is destroyed after it.
  AttemptGuard guard;
  auto relay = LoginRelay::open(std::move(socket), config.port, std::string(config.application_name), config.password);
  if (!relay) co_return io_failure(relay.error());
  guard.relay = *relay;
  // The relay already listens at this point, so libpq's connect can queue until the task accepts
  // it.
  guard.relay->spawn();

  // The path is copied because the relay empties its own once it has accepted libpq.
  std::string folder = guard.relay->folder().string(), port = std::to_string(config.port);
  // libpq gets no password: the relay answers the SCRAM exchange, and libpq sees only its end.
  std::string user(config.user), dbname(config.dbname), application(config.application_name);
  // Names and values are paired by position, so both arrays must change together. A host that
  // starts with a slash is a socket folder to libpq, which adds the port: 5432 gives
  // ".s.PGSQL.5432", the name the relay bound. A connect_timeout of 0 leaves the limit to the
  // timer in connect_scram_only.
  const char* keys[] = {"host",           "port",       "user",     "password",        "dbname",
                        "application_name", "sslmode",  "gssencmode", "client_encoding", "options",
                        "channel_binding", "target_session_attrs", "connect_timeout", nullptr};
  const char* values[] = {folder.c_str(),   port.c_str(),       user.c_str(),
                          "",               dbname.c_str(),     application.c_str(),
                          "disable",        "disable",          client_encoding.data(),
                          session_options.data(), "prefer",     "any",
                          "0",              nullptr};
  // libpq 16 and later can refuse any request for a password itself as well.
  std::vector<const char*> key_list(std::begin(keys), std::end(keys) - 1), value_list(std::begin(values), std::end(values) - 1);
  // libpq rejects option names it doesn't know, so require_auth is added only from 16 on; version
  // 16.4 reports 160004. "none" fits because the relay keeps the SASL messages to itself.
  if (pq().libVersion() >= 160000) {
    key_list.push_back("require_auth");
    value_list.push_back("none");
  }
  // The copies above left out the closing nulls so that a pair could be added; libpq needs them to
  // find the end.
  key_list.push_back(nullptr);
  value_list.push_back(nullptr);
  // The final 0 makes libpq take dbname literally, even if it looks like a connection string.
  guard.pg = pq().connectStartParams(key_list.data(), value_list.data(), 0);
  if (!guard.pg) co_return postgres_failure(ClientError{"out of memory", {}, {}});
  auto connection = std::make_unique<Connection>(guard.pg, guard.relay, executor);
  // From here the connection owns the PGconn; the guard only closes the relay on failure.
  PGconn* pg = std::exchange(guard.pg, nullptr);
  // Gathers libpq's text, the relay's first server error and its I/O cause; map_connect_error
  // picks among them. It reads the PGconn, so it may run only while `connection` lives.
  auto failed = [&]() {
    ClientError e;
    e.text = libpq_message(pg);
    e.server = guard.relay->first_error();
    e.io = guard.relay->failure();
    return postgres_failure(std::move(e));
  };
  if (pq().status(pg) == CONNECTION_BAD) co_return failed();
  for (;;) {
    // Each poll moves the login on as far as it can without blocking and says which readiness it
    // needs next; polling again before that would spin.
    PostgresPollingStatusType status = pq().connectPoll(pg);
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) co_return failed();
    if (!co_await connection->wait(status == PGRES_POLLING_WRITING)) co_return failed();
  }
  // From here on sends are queued instead of blocking the executor, and Connection::flush writes
  // them out.
  if (pq().setnonblocking(pg, 1) != 0) co_return failed();
  // Without this reset the guard would close the relay on return and cut off the new client.
  guard.relay.reset();  // handed on: the relay is now the connection's driver task
  co_return Client(std::move(connection));
}

}  // namespace

awaitable<Result<Client, ScramConnectError>> connect_scram_only(const DbConnectConfig& config) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The cap also keeps the expiry time from overflowing when a huge time-out is added to the
  // current time.
  auto limit = config.timeout > longest_timeout ? std::chrono::milliseconds(longest_timeout) : config.timeout;
  timer.expires_after(limit);
  // The first to finish cancels the other. An attempt that returns an error has finished as well,
  // so a failure is reported at once and doesn't wait for the timer.
  auto outcome = co_await (attempt(config) || timer.async_wait(as_tuple_awaitable));
  // Index 1 is the timer; the cancelled attempt's guard has then closed its relay.
  if (outcome.index() == 1) {
    ScramConnectError e;
    e.kind = ScramConnectError::Kind::timeout;
    co_return e;
  }
  co_return std::move(std::get<0>(outcome));
}

awaitable<Result<Client, ConnectError>> connect_database(const DbEndpoint& endpoint, const DbLogin& login,
                                                         std::string_view database) {
  DbConnectConfig config;
  config.timeout = endpoint.timeout;
  config.host = endpoint.host;
  config.port = endpoint.port;
  config.user = login.user;
  config.password = login.password;
  config.dbname = database;
  config.application_name = runtime_application_name;
  auto client = co_await connect_scram_only(config);
  if (client) co_return std::move(*client);
  const auto& error = client.error();
  // SQLSTATE 3D000 means that the database doesn't exist. The true flag lets a caller tell this
  // from the other failures, which go through map_connect_error with false.
  if (error.kind == ScramConnectError::Kind::postgres && error.client.server && error.client.server->code == "3D000") {
    co_return ConnectError{true, DbError::invalid("")};
  }
  co_return ConnectError{false, map_connect_error(error)};
}

}  // namespace kd::db
