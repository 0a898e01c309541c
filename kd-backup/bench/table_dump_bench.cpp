// Benchmark: the table entries of a backup (a system database of KD_BACKUP_BENCH_TABLE_MIB MiB of trend
// values, 2 GiB unless set) against pg_dump --data-only of the same table, on one real server in one run,
// each written to a file that is then flushed (fsync; `sync FILE` after pg_dump). Each pair in turn, three
// samples a side, with wall time and the CPU time of this process for ours and of pg_dump for the peer (the
// server's work is the same COPY for both).
#include "kd/backup/archive_creation.hpp"
#include "kd/backup/database_connector.hpp"
#include "kd/db/testing/test_server.hpp"

#include "../tests/run_task.hpp"
#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace kd::backup;

// Compares archiving one large trend table with dumping it through pg_dump, both reading from a
// test server that is started and filled on first use. The server, its table and the output folder
// live until the process exits and serve both benchmarks, so setup stays outside the timed
// samples. Our side runs the whole archive creation, including its connections, while the peer is
// a shell command. The project id doubles as the system database's name, which is how the backup
// finds the table.
const std::string project_id = "KDP_0f8fad5b_d9cb_469f_a165_70867728950e";

struct Server {
  std::unique_ptr<kd::db::testing::TestServer> server;
  fs::path out_dir;
  std::uint64_t table_bytes = 0;
  Server() {
    std::string error;
    server = kd::db::testing::TestServer::start({}, error);
    if (!server) {
      fmt::print(stderr, "cannot start the server: {}\n", error);
      std::exit(1);
    }
    const char* mib_text = std::getenv("KD_BACKUP_BENCH_TABLE_MIB");
    // Text that does not start with a number gives 0, and so an empty table.
    const std::uint64_t mib = mib_text ? std::strtoull(mib_text, nullptr, 10) : 2048;
    // A text row "2026-... +00\t<trend>\t<value>\t<quality>\n" takes about 48 bytes.
    const std::uint64_t rows = mib * 1024 * 1024 / 48;
    // The quotes keep the capitals of the id; unquoted, PostgreSQL would fold the name to lower
    // case and the backup would look for another database.
    server->run_sql(fmt::format("CREATE DATABASE \"{}\"", project_id));
    // One row a second, spread over 500 trends. Row 501, for example, is 00:08:21 on the first
    // day, trend 1, value 125.25, quality 192.
    std::string sql = fmt::format(
        "CREATE TABLE kvd_trend_values (time timestamptz, trend_no int, value double precision, quality int);"
        "INSERT INTO kvd_trend_values SELECT timestamptz '2026-01-01 00:00:00+00' + i * interval '1 second', i % 500,"
        " i * 0.25, 192 FROM generate_series(1, {}) AS i",
        rows);
    if (auto e = server->run_sql(sql, project_id); !e.empty()) {
      fmt::print(stderr, "cannot fill the table: {}\n", e);
      std::exit(1);
    }
    // A statement of its own, since VACUUM cannot run inside a transaction block. It settles the
    // fresh rows' visibility now, so the first sample does not pay for that.
    server->run_sql("VACUUM ANALYZE kvd_trend_values", project_id);
    table_bytes = std::strtoull(
        server->query_value("SELECT pg_relation_size('kvd_trend_values')", project_id).c_str(), nullptr, 10);
    std::string pattern = (fs::temp_directory_path() / "kd-backup-table-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    out_dir = pattern;
  }
  // The body runs before the members are destroyed, so the output folder goes first and the server
  // is released after it.
  ~Server() { fs::remove_all(out_dir); }
};

Server& shared_server() {
  static Server s;
  return s;
}

void against_pg_dump(benchmark::State& state, bool encrypted) {
  Server& s = shared_server();
  kd::project::LoadedProject project;
  project.name = "Bench";
  // Host, port and this id are what lead the backup to the test server and its system database.
  project.project.meta.project_uuid = project_id;
  project.project.settings.runtimeDatabaseHost = s.server->host();
  project.project.settings.runtimeDatabasePort = s.server->port();
  KelvandoDatabaseConnector connector(s.server->superuser(), SecretText(s.server->superuser_password()));
  std::atomic<bool> stop{false};
  std::uint64_t bytes = 0;
  auto ours = [&](kd::bench::Sample& sample) {
    return kd::bench::measure(kd::bench::process_cpu_s, [&] {
      const fs::path path = s.out_dir / "tables.kdbak";
      // Made anew for each sample, because the creation takes the file over and closes it whether
      // it succeeds or fails. It also flushes the archive to disk, so no fsync follows here.
      BackupFile file;
      file.fd = kd::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      file.path = path;
      auto summary = testing::run_task(create_backup_archive(
          std::move(file), project, {BackupPart::trends},
          encrypted ? std::optional<std::string_view>("correct horse") : std::nullopt, stop, connector));
      if (!summary) {
        fmt::print(stderr, "{}\n", summary.error().text());
        return false;
      }
      // Kept outside the lambda for the counter below; each successful sample overwrites it.
      bytes = summary->size;
      return true;
    }, sample);
  };
  const fs::path dump = s.out_dir / "tables.sql";
  // The password goes through the environment, so pg_dump does not stop to ask for it. With `&&` a
  // failed dump skips the sync and fails the sample, and the sync counts towards the measured
  // time.
  const std::string command = fmt::format(
      "PGPASSWORD='{}' /usr/lib/postgresql/15/bin/pg_dump -h {} -p {} -U {} --data-only --table=kvd_trend_values "
      "-f '{}' '{}' && sync '{}'",
      s.server->superuser_password(), s.server->host(), s.server->port(), s.server->superuser(), dump.string(),
      project_id, dump.string());
  auto peer = [&](kd::bench::Sample& sample) {
    return kd::bench::measure(kd::bench::children_cpu_s, [&] { return std::system(command.c_str()) == 0; }, sample);
  };
  kd::bench::compare_once(state, {encrypted ? "table entries, encrypted" : "table entries, plain", ours},
                          {"pg_dump --data-only", peer});
  // Sizes from the last sample of each side. The archive's includes its header, manifest and
  // trailer, so the two differ even for the same rows.
  state.counters["archive_bytes"] = static_cast<double>(bytes);
  state.counters["dump_bytes"] = static_cast<double>(fs::file_size(dump));
}

void BM_TableEntriesPlainAgainstPgDump(benchmark::State& state) { against_pg_dump(state, false); }
void BM_TableEntriesEncryptedAgainstPgDump(benchmark::State& state) { against_pg_dump(state, true); }

BENCHMARK(BM_TableEntriesPlainAgainstPgDump)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableEntriesEncryptedAgainstPgDump)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
