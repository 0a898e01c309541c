// Benchmarks of the backups: one scheduler pass over 256 scheduled projects (next runs in the machine's zone)
// against the same 256 next-run computations with glibc mktime; and retention in a folder of 100,000 files
// against `find` doing the same work (the listing, the name match, each candidate's time and its first
// bytes). Each pair in turn, three samples a side, with wall and CPU time.
#include "backups/backup_retention.hpp"
#include "backups/backup_scheduler.hpp"
#include "supervisor/supervisor.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

using namespace kd;
using namespace kd::manager;
namespace fs = std::filesystem;

constexpr int scheduled_projects = 256;
constexpr int folder_files = 100000;
constexpr int project_archives = 100;
constexpr std::int64_t last_run_ms = 1766106000000;  // 2025-12-19 01:00 UTC

StoredSchedule schedule_of(int i) {
  StoredSchedule s;
  s.frequency = i % 2 ? BackupFrequency::weekly : BackupFrequency::daily;
  if (i % 2) s.weekday = static_cast<std::uint8_t>(i % 7);
  s.time = fmt::format("{:02}:{:02}", i % 24, (i * 7) % 60);
  s.folder = "/srv/backups";
  s.keep = 7;
  s.parts = {"folder"};
  s.created_ms = 1;
  s.last_run = BackupRunInfo{last_run_ms + i * 60000, true, std::nullopt, std::nullopt};
  return s;
}

struct Registry {
  asio::io_context io;
  asio::thread_pool blocking{1};
  fs::path dir;
  std::shared_ptr<Supervisor> supervisor;
  Registry() {
    char tmpl[] = "/tmp/kd-backups-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto idle = [](std::string, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel>) -> awaitable<void> { co_return; };
    supervisor = Supervisor::create(SupervisorConfig{dir / "data", "/bin/true", false, true, blocking}, io.get_executor(), idle);
    for (int i = 0; i < scheduled_projects; ++i) {
      Registered r;
      r.uuid = fmt::format("KDP_{:08x}_0000_0000_0000_000000000000", i);
      r.folder = fmt::format("/srv/projects/Plant{}", i);
      r.backup = schedule_of(i);
      supervisor->start_project_task(r);
    }
  }
  ~Registry() {
    supervisor.reset();
    blocking.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The peer: for each schedule the local date of its last run, the scheduled time on it and the days after,
// through mktime, until one is later than the last run.
int mktime_pass(const std::vector<StoredSchedule>& schedules) {
  const std::time_t now = (last_run_ms + 7 * 86400000LL) / 1000;
  int due = 0;
  for (const auto& s : schedules) {
    const std::time_t from = s.last_run->at_ms / 1000;
    std::tm day{};
    ::localtime_r(&from, &day);
    const int hour = (s.time[0] - '0') * 10 + (s.time[1] - '0'), minute = (s.time[3] - '0') * 10 + (s.time[4] - '0');
    for (int d = 0; d < 9; ++d) {
      std::tm t = day;
      t.tm_mday += d;
      t.tm_hour = hour;
      t.tm_min = minute;
      t.tm_sec = 0;
      t.tm_isdst = -1;
      std::time_t at = std::mktime(&t);
      if (s.weekday && (t.tm_wday + 6) % 7 != *s.weekday) continue;
      if (at > from) {
        due += at <= now;
        break;
      }
    }
  }
  return due;
}

constexpr int passes_per_sample = 1000;

void BM_SchedulerPassAgainstMktime(benchmark::State& state) {
  Registry registry;
  const LocalZone zone = LocalZone::machine();
  const std::set<std::string> leased;
  const std::int64_t now_ms = last_run_ms + 7 * 86400000LL;
  std::vector<StoredSchedule> schedules;
  for (int i = 0; i < scheduled_projects; ++i) schedules.push_back(schedule_of(i));
  auto pass = [&] {
    benchmark::DoNotOptimize(due_backups(*registry.supervisor, leased, now_ms, zone));
    return true;
  };
  auto peer = [&] {
    benchmark::DoNotOptimize(mktime_pass(schedules));
    return true;
  };
  kd::bench::compare_once(state, {"scheduler pass", kd::bench::repeated(passes_per_sample, kd::bench::thread_cpu_s, pass)},
                          {"mktime pass", kd::bench::repeated(passes_per_sample, kd::bench::thread_cpu_s, peer)},
                          {passes_per_sample, 1e6, "us"});
}
BENCHMARK(BM_SchedulerPassAgainstMktime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct BigFolder {
  fs::path dir;
  BigFolder() {
    char tmpl[] = "/tmp/kd-retention-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (int i = 0; i < folder_files; ++i) {
      std::string name = i < project_archives ? fmt::format("Plant_2025{:02}{:02}-020000.kdbak", 1 + i / 28, 1 + i % 28)
                                              : fmt::format("Other{}_20250101-020000.kdbak", i);
      std::ofstream(dir / name) << "KDBACKUP";
    }
  }
  ~BigFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BigFolder& big_folder() {
  static BigFolder folder;
  return folder;
}

constexpr int prunes_per_sample = 10;

// keep is above the number of archives, so each round deletes nothing and the folder stays as it is. The
// peer lists the folder, matches the names, reads each candidate's time (-printf %T@) and its first bytes
// (head), as retention does with fstatat and its magic read.
void BM_RetentionAgainstFind(benchmark::State& state) {
  const BigFolder& folder = big_folder();
  int fd = ::open(folder.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto prune = [&] {
    benchmark::DoNotOptimize(prune_old_backups(fd, folder.dir.string(), "Plant", 365, "Plant_20250101-020000.kdbak",
                                               std::time(nullptr)));
    return true;
  };
  const std::string command = fmt::format(
      "find '{}' -maxdepth 1 -name 'Plant_*.kdbak' -printf '%T@ %p\\n' -exec head -qc 8 {{}} +", folder.dir.string());
  auto find = [&] {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char buf[65536];
    std::size_t total = 0;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) total += n;
    benchmark::DoNotOptimize(total);
    return ::pclose(p) == 0;
  };
  kd::bench::compare_once(state, {"retention", kd::bench::repeated(prunes_per_sample, kd::bench::process_cpu_s, prune)},
                          {"find -printf, head", kd::bench::repeated(prunes_per_sample, kd::bench::children_cpu_s, find)},
                          {prunes_per_sample, 1e3, "ms"});
  ::close(fd);
}
BENCHMARK(BM_RetentionAgainstFind)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
