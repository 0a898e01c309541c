// kd-db against libpq used directly, on one real server: SCRAM logins (kd-db's TCP connect, relay and
// vetted login against PQconnectdb) and a 1 GiB COPY TO STDOUT (through the relay's splice against libpq's
// own socket).
#include "kd/db/client.hpp"
#include "kd/db/testing/test_server.hpp"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace kd;

constexpr const char* bench_user = "bench_user";
constexpr const char* bench_password = "bench-password";
// 1 GiB of COPY text: 1,048,576 rows of 1,023 characters and a line feed.
constexpr const char* copy_sql =
    "COPY (SELECT repeat('x', 1023) FROM generate_series(1, 1048576)) TO STDOUT";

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

std::string libpq_conninfo() {
  return "host=127.0.0.1 port=" + std::to_string(server().port()) + " user=" + bench_user +
         " password=" + bench_password + " dbname=postgres sslmode=disable gssencmode=disable";
}

template <class F>
void run_on(asio::io_context& io, F body) {
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  io.restart();
}

void BM_ScramLogin_KdDb(benchmark::State& state) {
  asio::io_context io;
  std::string host = server().host();
  auto cfg = config(host);
  for (auto _ : state) {
    run_on(io, [&]() -> awaitable<void> {
      auto client = co_await db::connect_scram_only(cfg);
      if (!client) state.SkipWithError("connect failed");
      if (client) client->close();
    });
  }
}
BENCHMARK(BM_ScramLogin_KdDb)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ScramLogin_Libpq(benchmark::State& state) {
  std::string conninfo = libpq_conninfo();
  for (auto _ : state) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) state.SkipWithError("connect failed");
    PQfinish(conn);
  }
}
BENCHMARK(BM_ScramLogin_Libpq)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_Copy1GiB_KdDb(benchmark::State& state) {
  asio::io_context io;
  std::string host = server().host();
  auto cfg = config(host);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    run_on(io, [&]() -> awaitable<void> {
      auto client = co_await db::connect_scram_only(cfg);
      if (!client) {
        state.SkipWithError("connect failed");
        co_return;
      }
      auto copied = co_await client->copy_out(copy_sql, [](std::string_view chunk) {
        benchmark::DoNotOptimize(chunk.data());
        return true;
      });
      if (!copied) state.SkipWithError("copy failed");
      if (copied) bytes += *copied;
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Copy1GiB_KdDb)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Copy1GiB_Libpq(benchmark::State& state) {
  std::string conninfo = libpq_conninfo();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    PGresult* res = PQexec(conn, copy_sql);
    if (PQresultStatus(res) != PGRES_COPY_OUT) state.SkipWithError("copy failed");
    PQclear(res);
    char* row = nullptr;
    int n;
    while ((n = PQgetCopyData(conn, &row, 0)) > 0) {
      benchmark::DoNotOptimize(row);
      bytes += static_cast<std::uint64_t>(n);
      PQfreemem(row);
    }
    while ((res = PQgetResult(conn)) != nullptr) PQclear(res);
    PQfinish(conn);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Copy1GiB_Libpq)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
