// Benchmarks of the backups: one scheduler pass over 256 scheduled projects (next runs in the machine's zone)
// against the same 256 next-run computations with glibc mktime; and retention in a folder of 100,000 files
// against `find <folder> -maxdepth 1 -name '<name>_*.kdbak'`.
#include "backups/backup_retention.hpp"
#include "backups/backup_scheduler.hpp"
#include "supervisor/supervisor.hpp"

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

void BM_SchedulerPass(benchmark::State& state) {
  Registry registry;
  const LocalZone zone = LocalZone::machine();
  const std::set<std::string> leased;
  const std::int64_t now_ms = last_run_ms + 7 * 86400000LL;
  for (auto _ : state) benchmark::DoNotOptimize(due_backups(*registry.supervisor, leased, now_ms, zone));
}
BENCHMARK(BM_SchedulerPass);

// The peer: for each schedule the local date of its last run, the scheduled time on it and the days after,
// through mktime, until one is later than the last run.
void BM_MktimePass(benchmark::State& state) {
  std::vector<StoredSchedule> schedules;
  for (int i = 0; i < scheduled_projects; ++i) schedules.push_back(schedule_of(i));
  const std::time_t now = (last_run_ms + 7 * 86400000LL) / 1000;
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_MktimePass);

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

// keep is above the number of archives, so each round deletes nothing and the folder stays as it is.
void BM_Retention(benchmark::State& state) {
  const BigFolder& folder = big_folder();
  int fd = ::open(folder.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state)
    benchmark::DoNotOptimize(prune_old_backups(fd, folder.dir.string(), "Plant", 365, "Plant_20250101-020000.kdbak",
                                               std::time(nullptr)));
  ::close(fd);
}
BENCHMARK(BM_Retention)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state) {
  const BigFolder& folder = big_folder();
  const std::string command = fmt::format("find '{}' -maxdepth 1 -name 'Plant_*.kdbak'", folder.dir.string());
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    char buf[65536];
    std::size_t total = 0;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) total += n;
    ::pclose(p);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
