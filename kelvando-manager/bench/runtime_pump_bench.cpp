// Benchmarks of the Runtime output pump and start: against a plain pipe-to-file copy and a plain spawn, each
// pair in turn, three samples a side, with the wall and CPU time of this process (the pump and the copy run
// on its thread; the fake Runtime's own time is left out on both sides).
#include "runtime/child_process.hpp"
#include "runtime/output_pump.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;

constexpr long flood_lines = 1'000'000;
constexpr const char* flood_text = "2025-03-01T08:15:02Z_INFO_tag_changed";

struct BenchDir {
  fs::path path;
  BenchDir() {
    char tmpl[] = "/tmp/kd-pump-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::create_directories(path / "state");
    fs::create_directories(path / "project");
  }
  ~BenchDir() { fs::remove_all(path); }
  fs::path state() const { return path / "state"; }
  void script(const std::string& text) const { std::ofstream(state() / "fake-script.txt") << text; }
  RuntimeCommand command() const {
    return make_runtime_command(RuntimeLaunch{KD_FAKE_RUNTIME_EXE, path / "project", state(), false, false});
  }
};

RuntimeChild spawn_fake(asio::io_context& io, const BenchDir& dir) {
  auto child = RuntimeChild::spawn(io.get_executor(), dir.command());
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

// Every line "<text> <n>" present once and in order, across the rotated files (oldest first).
bool lines_complete(const fs::path& log, long count) {
  long next = 0;
  for (std::uint32_t n = runtime_log_keep; n >= 1; --n) {
    fs::path older = rotated_log_name(log, n);
    if (!fs::exists(older)) continue;
    std::ifstream in(older);
    for (std::string line; std::getline(in, line);) {
      if (std::stol(line.substr(line.rfind(' ') + 1)) != next++) return false;
    }
  }
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (std::stol(line.substr(line.rfind(' ') + 1)) != next++) return false;
  }
  return next == count;
}

using kd::bench::Sample;

// One flood of the fake's lines through the Manager's pump into runtime.log; every line is checked to be
// there once and in order after the measurement.
bool pump_sample(Sample& sample) {
  BenchDir dir;
  dir.script("flood " + std::to_string(flood_lines) + " " + flood_text + "\nexit 0\n");
  fs::path log_path = dir.state() / "logs" / "runtime.log";
  auto log = SharedLog::make(*RotatingFile::open(log_path, runtime_log_limit, runtime_log_keep));
  asio::io_context io;
  bool measured = kd::bench::measure(kd::bench::process_cpu_s, [&] {
    RuntimeChild child = spawn_fake(io, dir);
    auto queue = make_runtime_event_queue();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await pump_runtime_output(std::move(*child.take_stdout()), log, std::move(queue.sender), LogWatchers{});
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
    return true;
  }, sample);
  log.reset();
  if (measured && !lines_complete(log_path, flood_lines)) {
    std::fprintf(stderr, "a line was lost or reordered\n");
    return false;
  }
  return measured;
}

// The same flood copied cat-like from the pipe into a file.
bool copy_sample(Sample& sample) {
  std::vector<char> buffer(128 * 1024);  // as cat copies
  BenchDir dir;
  dir.script("flood " + std::to_string(flood_lines) + " " + flood_text + "\nexit 0\n");
  int out = ::open((dir.path / "copy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  asio::io_context io;
  bool measured = kd::bench::measure(kd::bench::process_cpu_s, [&] {
    RuntimeChild child = spawn_fake(io, dir);
    int in = child.take_stdout()->release();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buffer.data() + off, static_cast<std::size_t>(n - off));
        if (w <= 0) break;
        off += w;
      }
    }
    ::close(in);
    return true;
  }, sample);
  ::close(out);
  return measured;
}

void BM_PumpAgainstPlainCopy(benchmark::State& state) {
  kd::bench::compare_once(state, {"pump into runtime.log", pump_sample}, {"plain copy pipe to file", copy_sample});
  state.counters["lines"] = flood_lines;
}

constexpr int starts_per_sample = 50;

// Starts through the Runtime contract until the Running event; the fake is ended outside the spans.
bool start_sample(Sample& sample) {
  BenchDir dir;
  dir.script("out 2025-03-01T08:15:02Z INFO Kelvando Runtime is running\non-eof exit 0\n");
  fs::path log_path = dir.state() / "logs" / "runtime.log";
  auto log = SharedLog::make(*RotatingFile::open(log_path, runtime_log_limit, runtime_log_keep));
  for (int i = 0; i < starts_per_sample; ++i) {
    asio::io_context io;
    std::optional<RuntimeChild> child;
    auto queue = make_runtime_event_queue();  // a channel: made outside the span, it costs no measurable time
    bool running = false;
    if (!kd::bench::add_span(kd::bench::process_cpu_s, sample, [&] {
          child.emplace(spawn_fake(io, dir));
          RuntimeEventSender err_sender = queue.sender.another();
          asio::co_spawn(io, pump_runtime_output(std::move(*child->take_stdout()), log, std::move(queue.sender), {}),
                         asio::detached);
          asio::co_spawn(io, pump_runtime_output(std::move(*child->take_stderr()), log, std::move(err_sender), {}),
                         asio::detached);
          asio::co_spawn(
              io,
              [&]() -> awaitable<void> {
                auto event = co_await queue.receiver.receive();
                running = event && std::holds_alternative<runtime_event::Running>(*event);
              },
              asio::detached);
          while (!running && !io.stopped()) io.run_one();
          return running;
        }))
      return false;
    auto input = child->take_stdin();
    input->close();
    asio::co_spawn(io, child->wait(), asio::detached);
    io.run();
  }
  return true;
}

// A bare posix_spawn of the same fake with one pipe, until its first line.
bool plain_spawn_sample(Sample& sample) {
  BenchDir dir;
  dir.script("out 2025-03-01T08:15:02Z INFO Kelvando Runtime is running\non-eof exit 0\n");
  RuntimeCommand cmd = dir.command();
  std::string program = cmd.executable.string();
  std::vector<std::string> args = cmd.arguments;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : cmd.environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (int i = 0; i < starts_per_sample; ++i) {
    int to_child[2], from_child[2];
    pid_t pid = 0;
    if (!kd::bench::add_span(kd::bench::process_cpu_s, sample, [&] {
          if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
          posix_spawn_file_actions_t actions;
          posix_spawn_file_actions_init(&actions);
          posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
          posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
          posix_spawn_file_actions_addchdir_np(&actions, cmd.working_dir.c_str());
          int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
          posix_spawn_file_actions_destroy(&actions);
          ::close(to_child[0]);
          ::close(from_child[1]);
          char c = 0;
          while (spawned == 0 && ::read(from_child[0], &c, 1) == 1 && c != '\n') {
          }
          return spawned == 0;
        }))
      return false;
    ::close(to_child[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(from_child[0]);
  }
  return true;
}

void BM_StartAgainstPlainSpawn(benchmark::State& state) {
  kd::bench::compare_once(state, {"start to Running event", start_sample}, {"plain spawn to first line", plain_spawn_sample},
                          {starts_per_sample, 1e6, "us"});
}

BENCHMARK(BM_PumpAgainstPlainCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartAgainstPlainSpawn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kd::manager

BENCHMARK_MAIN();
