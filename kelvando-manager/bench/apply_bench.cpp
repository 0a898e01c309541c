// Benchmark of a publish apply (files written under the undo journal, changed folders flushed, then the
// version record) and of the start-up undo of its journal, each against rsync -a --fsync doing the same
// change of the same files, in turn on the same trees, three samples a side, with wall time and the CPU time
// of the process doing the work (this one for ours, rsync's processes for the peer). Arguments: the file
// size in KiB; 1,000 files are replaced and 1,000 added (512 KiB gives the 1 GiB of the target). rsync must
// be installed. Each sample of ours also prints its flush calls (fsync, fdatasync and syncfs, counted as the
// code linked in makes them: the link wraps the three functions) and the calls per file of the change.
#include "kd/win/links.hpp"
#include "versions/journaled_apply.hpp"
#include "versions/record.hpp"
#include "versions/startup_undo.hpp"
#include "versions/version_record_lock.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// The flush calls of this process, counted on their way to the C library.
namespace {
std::atomic<long> flush_calls{0};
}
extern "C" {
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_syncfs(int fd);
int __wrap_fsync(int fd) {
  ++flush_calls;
  return __real_fsync(fd);
}
int __wrap_fdatasync(int fd) {
  ++flush_calls;
  return __real_fdatasync(fd);
}
int __wrap_syncfs(int fd) {
  ++flush_calls;
  return __real_syncfs(fd);
}
}

namespace kd::manager {
namespace {

namespace fs = std::filesystem;

constexpr int replaced_files = 1000;
constexpr int added_files = 1000;
constexpr int files_per_folder = 100;
// The old version was published well before the new one: rsync's quick check (size and modification time
// to the second) then sees every replaced file as changed, as it would in use. Files of the same size
// written in the same second would be skipped, and rsync would not do the change at all.
constexpr auto old_version_age = std::chrono::hours(1);

struct BenchDir {
  fs::path path;
  BenchDir() {
    char tmpl[] = "/var/tmp/kd-apply-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_bytes(const fs::path& path, std::size_t size, char fill) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

void write_old_bytes(const fs::path& path, std::size_t size, char fill) {
  write_bytes(path, size, fill);
  fs::last_write_time(path, fs::last_write_time(path) - old_version_age);
}

// The first byte of a file, or 0 when it is missing.
char first_byte(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char c = 0;
  in.get(c);
  return in ? c : 0;
}

std::string replaced_path(int i) { return "pages/r" + std::to_string(i / files_per_folder) + "/f" + std::to_string(i) + ".bin"; }
std::string added_path(int i) { return "images/a" + std::to_string(i / files_per_folder) + "/f" + std::to_string(i) + ".bin"; }

void run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// The old tree, the new tree (for rsync) and the staging's objects (for the apply), made once per run.
struct Trees {
  BenchDir dir;
  fs::path old_tree = dir.path / "old";
  fs::path new_tree = dir.path / "new";
  fs::path objects = dir.path / "objects";
  fs::path data = dir.path / "data";
  fs::path project = dir.path / "plant";
  std::vector<PlannedFile> copies;

  explicit Trees(std::size_t size) {
    fs::create_directories(objects);
    write_old_bytes(old_tree / "plant.kdp", size, 'o');
    write_bytes(new_tree / "plant.kdp", size, 'n');
    write_bytes(objects / "kdp", size, 'n');
    copies.push_back(PlannedFile{"plant.kdp", "kdp", size, true});
    for (int i = 0; i < replaced_files; ++i) {
      write_old_bytes(old_tree / replaced_path(i), size, 'o');
      write_bytes(new_tree / replaced_path(i), size, 'n');
      const std::string object = "r" + std::to_string(i);
      write_bytes(objects / object, size, 'n');
      copies.push_back(PlannedFile{replaced_path(i), object, size, false});
    }
    for (int i = 0; i < added_files; ++i) {
      write_bytes(new_tree / added_path(i), size, 'a');
      const std::string object = "a" + std::to_string(i);
      write_bytes(objects / object, size, 'a');
      copies.push_back(PlannedFile{added_path(i), object, size, false});
    }
  }

  // Throws unless the project folder holds the old version (`fill` 'o') or the new one ('n').
  void expect_version(char fill) const {
    const bool added_present = fill == 'n';
    for (int i = 0; i < replaced_files; ++i)
      if (first_byte(project / replaced_path(i)) != fill) throw std::runtime_error("not the expected version: " + replaced_path(i));
    for (int i = 0; i < added_files; ++i)
      if (fs::exists(project / added_path(i)) != added_present) throw std::runtime_error("not the expected version: " + added_path(i));
    if (first_byte(project / "plant.kdp") != fill) throw std::runtime_error("not the expected version: plant.kdp");
  }

  void reset_project() {
    fs::remove_all(project);
    fs::remove_all(data);
    run_tool({"cp", "-a", old_tree.string(), project.string()});
    run_tool({"sync"});
  }

  ApplyPlan plan() const {
    ApplyPlan plan;
    plan.uuid = "KDP_00000000_0000_0000_0000_000000000001";
    auto folder = kd::win::open_folder_with_identity(project);
    plan.root = folder->final_path;
    plan.root_id = folder->identity;
    plan.prev_seq = 0;
    plan.objects_dir = objects;
    plan.apply_dir = apply_dir_for(data, plan.uuid);
    plan.undo_dir = plan.apply_dir / "undo";
    plan.project_dir = data / plan.uuid;
    plan.copies = copies;
    return plan;
  }
};

void apply_and_record(const ApplyPlan& plan) {
  if (!apply_with_journal(plan)) throw std::runtime_error("apply failed");
  VersionRecord record;
  record.seq = 1;
  record.kind = PublishKind::publish;
  record.kdp_sha256 = std::string(64, 'a');
  std::lock_guard guard(version_record_lock());
  if (!write_version_record(ProjectStateDir(plan.project_dir), record)) throw std::runtime_error("record failed");
}

using kd::bench::Sample;

constexpr int changed_files = 1 + replaced_files + added_files;  // the project file too

// Runs `work` and prints the flush calls it made, in all and per changed file.
template <class Work>
void counting_flushes(const char* what, Work&& work) {
  const long before = flush_calls.load();
  work();
  const long calls = flush_calls.load() - before;
  std::fprintf(stderr, "%s: %ld flush calls for %d files, %.3f a file\n", what, calls, changed_files,
               static_cast<double>(calls) / changed_files);
}

// A sample of `work` with this process's CPU time (`children` false) or that of the children it waited for.
template <class Work>
bool timed(bool children, Sample& sample, Work&& work) {
  return kd::bench::measure(children ? kd::bench::children_cpu_s : kd::bench::process_cpu_s, [&] {
    work();
    return true;
  }, sample);
}

void BM_ApplyAgainstRsync(benchmark::State& state) {
  Trees trees(static_cast<std::size_t>(state.range(0)) * 1024);
  auto apply = [&](Sample& sample) {
    trees.reset_project();
    ApplyPlan plan = trees.plan();
    counting_flushes("apply and record", [&] { timed(false, sample, [&] { apply_and_record(plan); }); });
    trees.expect_version('n');
    return true;
  };
  auto rsync = [&](Sample& sample) {
    trees.reset_project();
    timed(true, sample, [&] {
      run_tool({"rsync", "-a", "--fsync", trees.new_tree.string() + "/", trees.project.string() + "/"});
    });
    trees.expect_version('n');
    return true;
  };
  kd::bench::compare_once(state, {"apply", apply}, {"rsync -a --fsync", rsync});
}

void BM_StartupUndoAgainstRsyncBack(benchmark::State& state) {
  Trees trees(static_cast<std::size_t>(state.range(0)) * 1024);
  auto undo = [&](Sample& sample) {
    trees.reset_project();
    if (!apply_with_journal(trees.plan())) throw std::runtime_error("apply failed");
    run_tool({"sync"});
    trees.expect_version('n');
    counting_flushes("start-up undo", [&] { timed(false, sample, [&] { undo_interrupted_publishes(trees.data); }); });
    trees.expect_version('o');
    return true;
  };
  auto rsync_back = [&](Sample& sample) {
    trees.reset_project();
    run_tool({"rsync", "-a", trees.new_tree.string() + "/", trees.project.string() + "/"});
    run_tool({"sync"});
    trees.expect_version('n');
    timed(true, sample, [&] {
      run_tool({"rsync", "-a", "--fsync", "--delete", trees.old_tree.string() + "/", trees.project.string() + "/"});
    });
    trees.expect_version('o');
    return true;
  };
  kd::bench::compare_once(state, {"start-up undo", undo}, {"rsync -a --fsync --delete back", rsync_back});
}

BENCHMARK(BM_ApplyAgainstRsync)->Arg(64)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupUndoAgainstRsyncBack)->Arg(64)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kd::manager

BENCHMARK_MAIN();
