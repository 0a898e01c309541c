// Benchmark: a full open of a large project folder against the raw work it cannot avoid (read, SHA-256,
// AES-GCM, deserialise, scan every table). Prints both and their ratio.
#include "kd/atomic_file.hpp"
#include "kd/project/container.hpp"
#include "kd/project/folder_open.hpp"
#include "kd/project/schema.hpp"

#include "project_fixture.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace kd::project;

// Tables near their row limits, and screens (only counted by the loader) with large data up to a project
// file just under 64 MiB.
std::string large_rows_sql() {
  return R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
  INSERT INTO meta SELECT 'note' || i, printf('%.*c', 4000, 'm') FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1030)
  INSERT INTO settings SELECT 'futureSetting' || i, '{"a": [1, 2, 3], "b": "' || printf('%.*c', 400, 's') || '"}' FROM n;
INSERT INTO settings VALUES ('httpPort', '8080'), ('allowedHostNames', '"a.example.com b.example.com"');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256)
  INSERT INTO comm_devices (id, name, protocol, sort_order) SELECT 'dev_' || i, 'Device' || i, 'modbus', i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
  INSERT INTO comm_tags (id, device_id, name, data_type, address, access, sort_order, props)
  SELECT 'tag_' || i, 'dev_' || (i % 256), 'Tag' || i, 'REAL', 'DB1.DBD' || i, 'rw', i, '{"scale": 1}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  INSERT INTO alarms (id, name, class_id, kind, tag_id, message, sort_order)
  SELECT 'al_' || i, 'Alarm' || i, 'ac_1', 'bit', 'tag_' || i, 'Alarm message ' || i, i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
  INSERT INTO trends (id, name, mode, color, sort_order) SELECT 'tr_' || i, 'Trend' || i, 'cyclic', '#112233', i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
  INSERT INTO screen_items (id, screen_id, type, name, sort_order, props)
  SELECT 'si_' || i, 'scr_' || (i % 5000), 'DxLabel', 'Item' || i, i, '{"text": "' || printf('%.*c', 60, 't') || '"}'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3900)
  INSERT INTO screens (id, name, sort_order, width, height, data)
  SELECT 'scr_' || i, 'Screen' || i, i, 1920, 1080, '{"blob": "' || hex(randomblob(6000)) || '"}' FROM n;
)";
}

struct Setup {
  fixture::TempDir tmp;
  fs::path folder;
  std::uint64_t file_size = 0;

  Setup() {
    const fixture::Bytes container = fixture::seal_container(fixture::project_image(large_rows_sql()));
    folder = fixture::make_project_folder(tmp.path(), "Large", container);
    file_size = container.size();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_OpenProjectFolder(benchmark::State& state) {
  const fs::path folder = setup().folder;
  for (auto _ : state) {
    auto loaded = open_project_folder(folder);
    if (!loaded) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}

// The same work done plainly: read, hash, decrypt, deserialise, and step through every row of every table.
void BM_RawWork(benchmark::State& state) {
  const fs::path file = setup().folder / "Large.kdp";
  for (auto _ : state) {
    auto read = kd::read_whole_file(file);
    if (!read) {
      state.SkipWithError("read");
      break;
    }
    const std::string& bytes = *read;
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    unsigned char digest[32];
    EVP_Digest(view.data(), view.size(), digest, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    auto image = open_project_container(view, built_in_project_key());
    if (!image) {
      state.SkipWithError("container");
      break;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image->size()));
    std::memcpy(copy, image->data(), image->size());
    const auto size = static_cast<sqlite3_int64>(image->size());
    sqlite3_deserialize(db, "main", copy, size, size, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    std::uint64_t cells = 0;
    for (const ExpectedTable& t : expected_project_tables()) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, fmt::format("SELECT * FROM {}", t.name).c_str(), -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) cells += static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, c));
      }
      sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(cells);
    sqlite3_close(db);
  }
}

BENCHMARK(BM_OpenProjectFolder)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RawWork)->Unit(benchmark::kMillisecond)->MinTime(3);

// Keeps the real time of each benchmark (the median when it is repeated) for the ratio printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      const std::string key = name.substr(0, name.find('/'));
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1)) {
        ms[key] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("project file: %.1f MiB\n", static_cast<double>(setup().file_size) / (1024.0 * 1024.0));
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double open = reporter.ms["BM_OpenProjectFolder"];
  const double raw = reporter.ms["BM_RawWork"];
  if (open > 0 && raw > 0) std::printf("open %.1f ms, raw %.1f ms, ratio %.2f (target at most 1.5)\n", open, raw, open / raw);
  benchmark::Shutdown();
  return 0;
}
