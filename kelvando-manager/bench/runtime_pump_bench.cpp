// Benchmarks of the Runtime output pump and start: against a plain pipe-to-file copy and a plain spawn.
#include "runtime/child_process.hpp"
#include "runtime/output_pump.hpp"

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

void BM_PumpIntoRuntimeLog(benchmark::State& state) {
  std::optional<BenchDir> folder;  // replaced (and the old one removed) while the clock is paused
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir& dir = folder.emplace();
    dir.script("flood " + std::to_string(flood_lines) + " " + flood_text + "\nexit 0\n");
    fs::path log_path = dir.state() / "logs" / "runtime.log";
    auto log = SharedLog::make(*RotatingFile::open(log_path, runtime_log_limit, runtime_log_keep));
    asio::io_context io;
    state.ResumeTiming();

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

    state.PauseTiming();
    log.reset();
    if (!lines_complete(log_path, flood_lines)) state.SkipWithError("a line was lost or reordered");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * flood_lines);
}

void BM_PlainCopyFromPipeToFile(benchmark::State& state) {
  std::vector<char> buffer(128 * 1024);  // as cat copies
  std::optional<BenchDir> folder;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir& dir = folder.emplace();
    dir.script("flood " + std::to_string(flood_lines) + " " + flood_text + "\nexit 0\n");
    int out = ::open((dir.path / "copy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    asio::io_context io;
    state.ResumeTiming();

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
    ::close(out);
  }
  state.SetItemsProcessed(state.iterations() * flood_lines);
}

void BM_StartToRunningEvent(benchmark::State& state) {
  BenchDir dir;
  dir.script("out 2025-03-01T08:15:02Z INFO Kelvando Runtime is running\non-eof exit 0\n");
  fs::path log_path = dir.state() / "logs" / "runtime.log";
  auto log = SharedLog::make(*RotatingFile::open(log_path, runtime_log_limit, runtime_log_keep));
  for (auto _ : state) {
    asio::io_context io;
    RuntimeChild child = spawn_fake(io, dir);
    auto input = child.take_stdin();
    auto queue = make_runtime_event_queue();
    RuntimeEventSender err_sender = queue.sender.another();
    asio::co_spawn(io, pump_runtime_output(std::move(*child.take_stdout()), log, std::move(queue.sender), {}),
                   asio::detached);
    asio::co_spawn(io, pump_runtime_output(std::move(*child.take_stderr()), log, std::move(err_sender), {}),
                   asio::detached);
    bool running = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto event = co_await queue.receiver.receive();
          running = event && std::holds_alternative<runtime_event::Running>(*event);
        },
        asio::detached);
    while (!running && !io.stopped()) io.run_one();

    state.PauseTiming();
    input->close();
    asio::co_spawn(io, child.wait(), asio::detached);
    io.run();
    state.ResumeTiming();
  }
}

void BM_PlainSpawnToFirstLine(benchmark::State& state) {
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
  for (auto _ : state) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, cmd.working_dir.c_str());
    pid_t pid = 0;
    ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') {
    }
    state.PauseTiming();
    ::close(to_child[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(from_child[0]);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_PumpIntoRuntimeLog)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlainCopyFromPipeToFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StartToRunningEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainSpawnToFirstLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kd::manager

BENCHMARK_MAIN();
