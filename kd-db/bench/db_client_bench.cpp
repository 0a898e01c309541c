// kd-db against libpq used directly, on one real server: SCRAM logins (kd-db's TCP connect, relay and
// vetted login against PQconnectdb) and a 1 GiB COPY TO STDOUT (through the relay's splice against libpq's
// own socket). Each pair in turn, three samples a side, with wall time and this process's CPU time (both
// clients run in it; the server's work is the same for both).
#include "kd/db/client.hpp"
#include "kd/db/testing/test_server.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace kd;

// Runs the same logins and the same COPY through two clients against one shared test server. Each
// benchmark prepares a kd-db config and a libpq connection string for the same role, then hands
// compare_once two closures that report success. The kd-db side is a coroutine that run_on drives
// to its end on the benchmark's io_context; the libpq side simply blocks.
constexpr const char* bench_user = "bench_user";
constexpr const char* bench_password = "bench-password";
// 1 GiB of COPY text: 1,048,576 rows of 1,023 characters and a line feed.
constexpr const char* copy_sql =
    "COPY (SELECT repeat('x', 1023) FROM generate_series(1, 1048576)) TO STDOUT";

// The server starts on the first call and both benchmarks reuse it. Each asks for its host before
// compare_once, so the start is not part of a sample.
db::testing::TestServer& server() {
  static std::unique_ptr<db::testing::TestServer> instance = [] {
    db::testing::TestServerOptions options;
    options.roles = {{bench_user, bench_password, db::testing::AuthMethod::scram_sha_256}};
    std::string error;
    auto s = db::testing::TestServer::start(options, error);
    if (!s) std::fprintf(stderr, "test server: %s\n", error.c_str());
    return s;
  }();
  return *instance;
}

// The config only views `host`, so the caller's string must outlive every connect made with it;
// this is why the benchmarks keep it in a local variable.
db::DbConnectConfig config(const std::string& host) {
  db::DbConnectConfig c;
  c.timeout = std::chrono::seconds(10);
  c.host = host;
  c.port = server().port();
  c.user = bench_user;
  c.password = bench_password;
  c.dbname = "postgres";
  c.application_name = "kd-db bench";
  return c;
}

// Turning off TLS and GSS encryption spares libpq the negotiation round trips and leaves a plain
// TCP stream.
std::string libpq_conninfo() {
  return "host=127.0.0.1 port=" + std::to_string(server().port()) + " user=" + bench_user +
         " password=" + bench_password + " dbname=postgres sslmode=disable gssencmode=disable";
}

// run() returns when the context has no work left, which covers the body and whatever it spawned
// there. restart() clears the stopped state; without it the next run() would return at once.
// `body` outlives run(), as a lambda coroutine reads its captures through the closure object.
template <class F>
void run_on(asio::io_context& io, F body) {
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  io.restart();
}

constexpr int logins_per_sample = 200;

bool kd_db_login(asio::io_context& io, const db::DbConnectConfig& cfg) {
  bool ok = false;
  run_on(io, [&]() -> awaitable<void> {
    auto client = co_await db::connect_scram_only(cfg);
    ok = client.has_value();
    // Closing inside the coroutine makes the end of the session part of the measured login, as
    // PQfinish is on the libpq side.
    if (client) client->close();
  });
  return ok;
}

bool libpq_login(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  const bool ok = PQstatus(conn) == CONNECTION_OK;
  PQfinish(conn);
  return ok;
}

void BM_ScramLoginAgainstLibpq(benchmark::State& state) {
  asio::io_context io;
  std::string host = server().host();
  auto cfg = config(host);
  std::string conninfo = libpq_conninfo();
  kd::bench::compare_once(
      state, {"kd-db login", kd::bench::repeated(logins_per_sample, kd::bench::process_cpu_s, [&] { return kd_db_login(io, cfg); })},
      {"libpq login", kd::bench::repeated(logins_per_sample, kd::bench::process_cpu_s, [&] { return libpq_login(conninfo); })},
      {logins_per_sample, 1e3, "ms"});
}
// A single iteration, because compare_once takes the repeated samples itself.
BENCHMARK(BM_ScramLoginAgainstLibpq)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,048,576 rows of 1,024 bytes, line feed included, make 1,073,741,824. Change it together with
// copy_sql, or both copies report failure.
constexpr std::uint64_t copy_bytes = 1ull << 30;

bool kd_db_copy(asio::io_context& io, const db::DbConnectConfig& cfg) {
  std::uint64_t bytes = 0;
  run_on(io, [&]() -> awaitable<void> {
    auto client = co_await db::connect_scram_only(cfg);
    if (!client) co_return;
    auto copied = co_await client->copy_out(copy_sql, [](std::string_view chunk) {
      benchmark::DoNotOptimize(chunk.data());
      return true;
    });
    if (copied) bytes = *copied;
  });
  // A failed connect or copy leaves the count at 0, so the comparison covers those cases too.
  return bytes == copy_bytes;
}

bool libpq_copy(const std::string& conninfo) {
  std::uint64_t bytes = 0;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  PGresult* res = PQexec(conn, copy_sql);
  const bool started = PQresultStatus(res) == PGRES_COPY_OUT;
  PQclear(res);
  char* row = nullptr;
  int n;
  // With 0 as the last argument the call blocks until a row is there. It returns -1 at the end and
  // -2 on an error; both end the loop, and an early end shows in the byte count.
  while (started && (n = PQgetCopyData(conn, &row, 0)) > 0) {
    benchmark::DoNotOptimize(row);
    bytes += static_cast<std::uint64_t>(n);
    PQfreemem(row);
  }
  while ((res = PQgetResult(conn)) != nullptr) PQclear(res);
  PQfinish(conn);
  return bytes == copy_bytes;
}

void BM_Copy1GiBAgainstLibpq(benchmark::State& state) {
  asio::io_context io;
  std::string host = server().host();
  auto cfg = config(host);
  std::string conninfo = libpq_conninfo();
  kd::bench::compare_once(state, {"kd-db COPY", kd::bench::repeated(1, kd::bench::process_cpu_s, [&] { return kd_db_copy(io, cfg); })},
                          {"libpq COPY", kd::bench::repeated(1, kd::bench::process_cpu_s, [&] { return libpq_copy(conninfo); })});
  state.counters["MiB"] = static_cast<double>(copy_bytes) / (1 << 20);
}
BENCHMARK(BM_Copy1GiBAgainstLibpq)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
