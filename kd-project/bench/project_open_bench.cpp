// Benchmark: a full open of a large project folder against the raw work it cannot avoid (read, SHA-256,
// AES-GCM, deserialise, scan every table), the two run in turn; prints both, wall and CPU time, and their ratio.
#include "kd/atomic_file.hpp"
#include "kd/project/container.hpp"
#include "kd/project/folder_open.hpp"
#include "kd/project/schema.hpp"

#include "project_fixture.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kd::project;

// Tables near their row limits, and screens (only counted by the loader) with large data up to a project
// file just under 64 MiB.
std::string large_rows_sql() {
  // Each recursive CTE counts from 1 to its limit and yields one row per number; printf('%.*c',
  // 400, 's') repeats a character 400 times. Ids are a prefix and the number padded to 26 digits,
  // so other tables can compute them: tag 256 gets device 256 % 256 + 1 = 1, and the result stays
  // within 1 to 256. Alarms and trends use the tag of their own number, so their counts must not
  // exceed the 50000 tags. The screens carry most of the bulk: 6000 random bytes make 12000 hex
  // digits, times 2700 rows about 31 MiB.
  return R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
  INSERT INTO meta SELECT 'note' || i, printf('%.*c', 4000, 'm') FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1030)
  INSERT INTO settings SELECT 'futureSetting' || i, '{"a": [1, 2, 3], "b": "' || printf('%.*c', 400, 's') || '"}' FROM n;
INSERT INTO settings VALUES ('httpPort', '8080'), ('allowedHostNames', '"a.example.com b.example.com"');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256)
  INSERT INTO comm_devices (id, name, protocol, sort_order)
  SELECT 'dv_' || printf('%026d', i), 'Device' || i, 'modbus', i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
  INSERT INTO comm_tags (id, device_id, name, data_type, address, access, sort_order, props)
  SELECT 'tg_' || printf('%026d', i), 'dv_' || printf('%026d', i % 256 + 1), 'Tag' || i, 'REAL', 'DB1.DBD' || i,
         'readWrite', i, '{"scale": 1}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  INSERT INTO alarms (id, name, class_id, kind, tag_id, message, sort_order)
  SELECT 'al_' || printf('%026d', i), 'Alarm' || i, 'ac_00000000000000000000000001', 'digital',
         'tg_' || printf('%026d', i), 'Alarm message ' || i, i FROM n;
INSERT INTO alarm_classes (id, name, back_color, text_color, sort_order)
  VALUES ('ac_00000000000000000000000001', 'Alarms', '#FF0000', '#FFFFFF', 0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
  INSERT INTO trends (id, name, tag_id, mode, color, sort_order)
  SELECT 'tr_' || printf('%026d', i), 'Trend' || i, 'tg_' || printf('%026d', i), 'cyclic', '#112233', i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
  INSERT INTO screen_items (id, screen_id, type, name, sort_order, props)
  SELECT 'si_' || i, 'scr_' || (i % 5000), 'DxLabel', 'Item' || i, i, '{"text": "' || printf('%.*c', 60, 't') || '"}'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2700)
  INSERT INTO screens (id, name, sort_order, width, height, data)
  SELECT 'scr_' || i, 'Screen' || i, i, 1920, 1080, '{"blob": "' || hex(randomblob(6000)) || '"}' FROM n;
)";
}

// Data sources, queries, data tables, API keys, File Uploaders, reports and notifications at or near their row
// limits, every row valid.
std::string data_and_notification_rows_sql() {
  // Runs on the same image after large_rows_sql(), so its screen items take the prefix up_ where
  // the others have si_. Nested lists are JSON built by group_concat over a second counter.
  // References must stay inside the counts made here: group i lists contacts i + 1 to i + 50, so
  // group 200 ends at contact 250 of 1000; rule 200 gets group 200 % 200 + 1 = 1; report i uses
  // query i, and there are 5000 of both. Changing one limit means checking the rows that point to
  // it.
  return R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256)
  INSERT INTO data_sources (id, name, kind, props, secret, sort_order)
  SELECT 'ds_' || printf('%026d', i), 'Source ' || i, 'postgres', '{"host": "db' || i || '", "port": 5432}',
         'kds1:' || hex(randomblob(200)), i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
  INSERT INTO data_source_queries (id, source_id, name, result_type, sql_text, params, max_rows, sort_order)
  SELECT 'dq_' || printf('%026d', i), 'ds_' || printf('%026d', i % 256 + 1), 'query' || i, 'rows',
         'SELECT * FROM orders WHERE line = :line AND n > ' || i,
         '[{"name": "line", "type": "integer", "required": true, "defaultValue": "1"}, '
         || '{"name": "from", "type": "dateTime", "required": false, "defaultValue": ""}]', 1000, i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500),
  c(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM c WHERE j < 8)
  INSERT INTO data_source_tables (id, source_id, name, columns, sort_order)
  SELECT 'dt_' || printf('%026d', i), 'ds_00000000000000000000000001', 'table' || i,
         (SELECT '[' || group_concat('{"default": {"kind": "none"}, "id": "dc_' || printf('%026d', j)
                 || '", "name": "col' || j || '", "type": "varchar", "length": 200, "precision": null, '
                 || '"scale": null, "notNull": false, "primaryKey": ' || (CASE WHEN j = 1 THEN 'true' ELSE 'false' END)
                 || ', "autoIncrement": false}', ',') || ']' FROM c), i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
  INSERT INTO api_keys (id, name, hash, prefix, allowed_ips, created_at, sort_order)
  SELECT 'ak_' || printf('%026d', i), 'Key ' || i, lower(hex(randomblob(32))), 'kdk_',
         '["10.0.0.0/8", "192.168.' || (i % 256) || '.0/24"]', 0, i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  INSERT INTO screen_items (id, screen_id, type, name, sort_order, props)
  SELECT 'up_' || i, 'scr_' || (i % 3000), 'DxFileUploader', 'Upload' || i, i,
         '{"accept": [".csv", ".pdf"], "maxSizeMb": 20}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
  INSERT INTO reports (id, name, sort_order, data)
  SELECT 'rp_' || printf('%026d', i), 'Report ' || i, i,
         '{"params": [{"name": "from", "type": "dateTime", "required": true, "defaultValue": ""}], '
         || '"dataSets": [{"name": "orders", "kind": "query", "queryId": "dq_' || printf('%026d', i)
         || '", "args": {"from": {"from": "param", "name": "from"}, "line": {"from": "value", "value": "1"}}}, '
         || '{"name": "temps", "kind": "trendHistory", "trends": ["Trend1", "Trend2"], "annotations": true, '
         || '"annotationTypes": ["Note"]}], "layout": "' || printf('%.*c', 400, 'l') || '"}' FROM n;
INSERT INTO notify_smtp (id, props, secret) VALUES ('smtp',
  '{"host": "mail.example.com", "port": 465, "security": "tls", "fromAddress": "plant@example.com"}',
  'kds1:' || hex(randomblob(64)));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
  INSERT INTO notify_contacts (id, name, email, sort_order)
  SELECT 'nc_' || printf('%026d', i), 'Contact ' || i, 'contact' || i || '@example.com', i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200),
  m(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM m WHERE j < 50)
  INSERT INTO notify_groups (id, name, members, sort_order)
  SELECT 'ncg_' || printf('%026d', i), 'Group ' || i,
         (SELECT '[' || group_concat('{"kind": "contact", "id": "nc_' || printf('%026d', j + i) || '"}', ',') || ']'
          FROM m), i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
  INSERT INTO notify_rules (id, name, scope, events, recipients, subject, body, sort_order)
  SELECT 'nr_' || printf('%026d', i), 'rule' || i, '{"kind": "all"}', '["active", "cleared"]',
         '[{"kind": "contactGroup", "id": "ncg_' || printf('%026d', i % 200 + 1) || '"}, '
         || '{"kind": "address", "address": "shift@example.com"}]',
         'Alarm {name}', printf('%.*c', 1000, 'b'), i FROM n;
)";
}

// The project on disk that both benchmarks read. `tmp` is a member because `folder` lies under its
// path and must stay usable as long as the Setup does.
struct Setup {
  fixture::TempDir tmp;
  fs::path folder;
  std::uint64_t file_size = 0;

  Setup() {
    // Rows become a database image, the image a sealed container, the container a project folder.
    // Only the size is kept from memory; the benchmarks read the file.
    const fixture::Bytes container = fixture::seal_container(fixture::project_image(large_rows_sql() + data_and_notification_rows_sql()));
    folder = fixture::make_project_folder(tmp.path(), "Large", container);
    file_size = container.size();
  }
};

// Built on the first call and kept until the program ends. main makes that call through
// check_project_loads(), so generating the project never falls into a timed loop.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_OpenProjectFolder(benchmark::State& state) {
  const fs::path folder = setup().folder;
  for (auto _ : state) {
    // `loaded` is destroyed at the end of each iteration, so releasing the project is part of the
    // measured time.
    auto loaded = open_project_folder(folder);
    if (!loaded) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}

// The same work done plainly, the cheapest way there is: the file read once into memory of its own, hashed,
// decrypted where it lies, handed to the engine without a copy, every row of every table stepped through, and
// the decrypted image wiped.
// The open does each of these too (with its checks around them), so neither side has a copy the other lacks.
void BM_RawWork(benchmark::State& state) {
  // The file name follows the name "Large" that Setup gives the project; the two must change
  // together.
  const fs::path file = setup().folder / "Large.kdp";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      state.SkipWithError("open");
      break;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // The image (after the header) starts on a 16-byte boundary, as the open lays it out.
    const std::size_t front = (16 - container_header_size % 16) % 16;
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 113
    // bytes become 128. `memory` is the pointer to free, not `bytes`, which may lie behind it.
    auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(16, (front + size + 15) / 16 * 16));
    std::uint8_t* bytes = memory + front;
    std::size_t got = 0;
    // read may deliver less than asked for, so it is repeated. An error or an early end of the
    // file leaves `got` short, which the check after the loop catches.
    while (got < size) {
      const ssize_t n = ::read(fd, bytes + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != size) {
      std::free(memory);
      state.SkipWithError("read");
      break;
    }
    const std::span<const std::uint8_t> view(bytes, size);
    unsigned char digest[32];
    // The digest is compared with nothing; only the cost of hashing the whole file counts here.
    EVP_Digest(view.data(), view.size(), digest, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    // The header check comes first because it yields the image size, which bounds the output span.
    // The || keeps an empty result from being dereferenced. Decryption writes over the encrypted
    // bytes in the same buffer, so no second one is needed.
    auto image_size = check_project_container_header(view);
    if (!image_size ||
        !decrypt_project_container(view, built_in_project_key(), std::span<std::uint8_t>(bytes + container_header_size, *image_size))) {
      std::free(memory);
      state.SkipWithError("container");
      break;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const auto image = static_cast<sqlite3_int64>(*image_size);
    // Without SQLITE_DESERIALIZE_FREEONCLOSE the buffer stays ours and SQLite reads straight from
    // it, so it must outlive the connection. Both sizes are equal because a read-only image needs
    // no room to grow.
    sqlite3_deserialize(db, "main", bytes + container_header_size, image, image, SQLITE_DESERIALIZE_READONLY);
    std::uint64_t cells = 0;
    for (const ExpectedTable& t : expected_project_tables()) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, fmt::format("SELECT * FROM {}", t.name).c_str(), -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Asking for the length touches every value, and SQLite turns numbers into text for it.
        // The sum only serves to keep the reads from being optimised away.
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) cells += static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, c));
      }
      sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(cells);
    // The order is fixed: close first, since the connection still refers to the buffer, then wipe,
    // then free.
    sqlite3_close(db);
    explicit_bzero(bytes + container_header_size, *image_size);  // decrypted project data, as the open wipes it
    std::free(memory);
  }
}

// Each side runs this many samples, in turn with the other side's (open, raw, open, raw, ...), so that a change
// of the machine's load falls on both alike; each sample runs for at least `sample_seconds` of wall time.
constexpr int samples_per_side = 3;
constexpr double sample_seconds = 2.0;

// Registers six benchmarks, which run in the order of registration by default and take at least 6
// x 2 = 12 seconds together. The same name is registered three times on purpose: the reporter
// gathers samples by name. UseRealTime makes the minimum time count wall time.
void register_samples() {
  using Body = void (*)(benchmark::State&);
  const std::pair<const char*, Body> sides[] = {{"BM_OpenProjectFolder", BM_OpenProjectFolder}, {"BM_RawWork", BM_RawWork}};
  for (int i = 0; i < samples_per_side; ++i) {
    for (const auto& [name, body] : sides) {
      // The CPU time of the whole process, so that work on any thread would count.
      benchmark::RegisterBenchmark(name, body)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(sample_seconds)
          ->UseRealTime()
          ->MeasureProcessCPUTime();
    }
  }
}

// One run's time per iteration. The values are milliseconds because the benchmarks are registered
// with that unit; changing it there changes the meaning here and in the printed summary.
struct Sample {
  double wall_ms;
  double cpu_ms;
};

// Keeps the wall and CPU time per iteration of every sample of each side for the summary at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<Sample>> samples;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregates such as means, which appear when repetitions are asked for, would count samples
      // twice, and failed runs have no usable time.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      // The library appends its settings to the name, as in
      // BM_RawWork/min_time:2.000/process_time/real_time; cutting at the first slash leaves the
      // key main looks up. Without a slash, find returns npos and the whole name is kept.
      samples[name.substr(0, name.find('/'))].push_back(Sample{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()});
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Takes a copy, so sorting leaves the caller's order alone. {300, 240, 250} gives 250, and {1, 2,
// 3, 4} gives (2 + 3) / 2 = 2.5. `v` must not be empty; main checks that before it calls
// summarise().
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct SideSummary {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// The medians of one side's samples, with each sample printed.
SideSummary summarise(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> wall, cpu;
  std::printf("%-22s", name);
  // Printed in the order they ran, so the same column of both sides shows neighbouring runs.
  for (const Sample& s : samples) {
    std::printf(" %7.1f/%-7.1f", s.wall_ms, s.cpu_ms);
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
  }
  // The two medians are taken separately and may come from different samples.
  const SideSummary m{median(wall), median(cpu)};
  std::printf("  median wall %.1f ms, CPU %.1f ms\n", m.wall_ms, m.cpu_ms);
  return m;
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  // getloadavg returns how many averages it filled in, or -1; with fewer than three the text says
  // so instead of showing zeros.
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// A generated project that does not load would measure the wrong thing: say why and stop.
bool check_project_loads() {
  auto loaded = open_project_folder(setup().folder);
  if (loaded) {
    std::map<std::string, std::size_t> counts;
    for (const Problem& p : loaded->project.warnings) {
      // The count is 0 only the first time a message is seen, so a fault repeated in thousands of
      // generated rows prints one line with the first path. Warnings do not stop the benchmark.
      if (counts[p.message]++ == 0) std::fprintf(stderr, "warning: %s: %s\n", p.path.c_str(), p.message.c_str());
    }
    return true;
  }
  const ProjectLoadError error = loaded.error();
  std::fprintf(stderr, "the generated project does not load: %s\n", error.text().c_str());
  std::map<std::string, std::size_t> counts;
  for (const Problem& p : error.problems()) {
    // Groups by the path up to its second dot: a.b.7.c gives a.b. With fewer than two dots the
    // search ends in npos and the whole path is used. Each section thus shows every distinct
    // message once.
    const std::string section = p.path.substr(0, p.path.find('.', p.path.find('.') + 1));
    if (counts[section + ": " + p.message]++ == 0) std::fprintf(stderr, "  %s: %s\n", p.path.c_str(), p.message.c_str());
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Also builds the project, so the load average below is taken after that work.
  if (!check_project_loads()) return 1;
  std::printf("project file: %.1f MiB\n", static_cast<double>(setup().file_size) / (1024.0 * 1024.0));
  const std::string load_before = load_average();
  register_samples();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string load_after = load_average();
  // operator[] makes an empty list for a side that did not run, for instance because of a filter
  // on the command line; the check below then leaves out the summary. References into a map stay
  // valid when the second key is added.
  const auto& open_samples = reporter.samples["BM_OpenProjectFolder"];
  const auto& raw_samples = reporter.samples["BM_RawWork"];
  if (!open_samples.empty() && !raw_samples.empty()) {
    std::printf("samples in turn, per iteration (wall/CPU ms); load average before %s, after %s\n", load_before.c_str(),
                load_after.c_str());
    const SideSummary open = summarise("BM_OpenProjectFolder", open_samples);
    const SideSummary raw = summarise("BM_RawWork", raw_samples);
    // 300 ms against 240 ms gives 1.25. The target is only printed: the exit code is 0 whatever
    // the ratio.
    std::printf("open %.1f ms, raw %.1f ms, ratio %.2f (target at most 1.5)\n", open.wall_ms, raw.wall_ms,
                open.wall_ms / raw.wall_ms);
    std::printf("CPU: open %.1f ms, raw %.1f ms, ratio %.2f\n", open.cpu_ms, raw.cpu_ms, open.cpu_ms / raw.cpu_ms);
  }
  benchmark::Shutdown();
  return 0;
}
