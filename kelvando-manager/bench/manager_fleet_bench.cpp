// Benchmark of the real Manager with 256 projects of the fake Runtime, side by side with supervisord running
// 256 programs of the same fake: start-up until all run, 256 starts (with what one running project costs the
// Manager), memory, and list and hello round trips against a bare server that answers the same request with
// a reply of the same size. Each pair runs in turn, three samples a side, with wall time and the CPU time of
// the serving process (the Manager, supervisord, or the bare server's thread). supervisord is taken from
// /usr/bin or /usr/local/bin (bench/manager_fleet_bench.sh installs it); without it the start cases are
// skipped. KD_FLEET_MANAGER names another Manager executable to measure (an earlier build, for a
// before-and-after run); KD_FLEET_DIR the folder in which the fleets are made (/tmp when unset).
//
// Run: bash kelvando-manager/bench/manager_fleet_bench.sh build/release
#include "control/control_client.hpp"
#include "control/fixture_project.hpp"
#include "manager_process.hpp"
#include "test_dir.hpp"

#include "../../kd-core/bench/paired_runs.hpp"
#include "reply_server.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kd::manager::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int fleet_size = 256;
constexpr int first_http_port = 21000;
constexpr int lists_for_memory = 3000;
constexpr auto fleet_limit = std::chrono::seconds(120);

// Where the fleets' folders are made: KD_FLEET_DIR (bench/manager_fleet_bench.sh mounts a file system of its
// own there), else /tmp.
fs::path fleet_base() {
  const char* base = std::getenv("KD_FLEET_DIR");
  return base != nullptr && *base != '\0' ? fs::path(base) : fs::path("/tmp");
}

std::string manager_exe() {
  const char* other = std::getenv("KD_FLEET_MANAGER");
  return other != nullptr && *other != '\0' ? other : KD_MANAGER_EXE;
}

// The folder of one fleet. It is removed when the program ends, not with its fleet: on ext4 without a journal,
// removing thousands of files leaves the file system slower at making new ones for minutes (it passes over
// inodes freed that recently), which the next case, or the peer measured after the Manager, would pay for.
class FleetDir {
 public:
  FleetDir() : dir_(std::make_unique<TestDir>(fleet_base())) { (void)finished(); }
  ~FleetDir() { finished().push_back(std::move(dir_)); }
  FleetDir(const FleetDir&) = delete;
  FleetDir& operator=(const FleetDir&) = delete;

  const fs::path& path() const { return dir_->path; }
  fs::path operator/(const std::string& name) const { return *dir_ / name; }

 private:
  // Made before the first fleet's folder, so that it outlives every fleet, the shared one included.
  static std::vector<std::unique_ptr<TestDir>>& finished() {
    static std::vector<std::unique_ptr<TestDir>> dirs;
    return dirs;
  }
  std::unique_ptr<TestDir> dir_;
};

// The numbers that follow each `key` in the text (process ids in a reply).
std::vector<pid_t> numbers_after(const std::string& text, std::string_view key) {
  std::vector<pid_t> out;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
    const char* from = text.c_str() + at + key.size();
    char* end = nullptr;
    long n = std::strtol(from, &end, 10);
    if (end != from && n > 0) out.push_back(static_cast<pid_t>(n));
  }
  return out;
}

// Whether the process is still one of the fleet's fakes (a number taken again by another program is not).
bool is_fake_runtime(pid_t pid) {
  const std::string command = read_file(fmt::format("/proc/{}/cmdline", pid));
  return command.rfind(std::string(KD_FAKE_RUNTIME_EXE) + '\0', 0) == 0;
}

// Waits until none of the fakes is left, killing those still there after the limit: the next case then
// starts without the last one's programs still ending beside it.
void wait_gone(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
  auto alive = [&] { return std::any_of(pids.begin(), pids.end(), is_fake_runtime); };
  if (eventually([&] { return !alive(); }, limit)) return;
  for (pid_t pid : pids)
    if (is_fake_runtime(pid)) ::kill(pid, SIGKILL);
  (void)eventually([&] { return !alive(); }, std::chrono::seconds(10));
}

std::string fleet_id(int n) { return fmt::format("KDP_0f8fad5b_d9cb_469f_a165_70867728{:04d}", n); }
std::string running_script() { return "out 2026-12-19T05:00:00.000Z INFO Kelvando Runtime is running\n"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The 256 built project folders, made once per run.
const fs::path& fleet_folders() {
  static TestDir dir(fleet_base());
  static const bool made = [] {
    for (int i = 0; i < fleet_size; ++i)
      make_built_project(dir.path, fmt::format("Plant{:03d}", i), fleet_id(i),
                         fmt::format("INSERT INTO settings VALUES ('httpPort', '{}');", first_http_port + i));
    return true;
  }();
  (void)made;
  return dir.path;
}

// What a process holds: resident and proportional memory, its anonymous memory (heap, stacks) and its open
// descriptors.
struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
  double anon_mb = 0;
  double fds = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::istringstream in(read_file(fmt::format("/proc/{}/smaps_rollup", pid)));
  for (std::string line; std::getline(in, line);) {
    double kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1) m.rss_mb = kb / 1024;
    if (std::sscanf(line.c_str(), "Pss: %lf kB", &kb) == 1) m.pss_mb = kb / 1024;
    if (std::sscanf(line.c_str(), "Anonymous: %lf kB", &kb) == 1) m.anon_mb = kb / 1024;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++m.fds;
  return m;
}

// The processor time of the process itself (not of its children), in seconds.
double cpu_seconds_of(pid_t pid) { return kd::bench::pid_cpu_s(pid); }

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Writes the line and reads its reply line (line feed included).
bool round_trip(ControlClient& client, const std::string& line, std::string& reply) {
  if (!client.write(line)) return false;
  auto got = client.read_line(std::chrono::seconds(30));
  if (!got) return false;
  reply = std::move(*got);
  reply += '\n';
  return true;
}

const std::string hello_line = "{\"v\":1,\"id\":1,\"cmd\":\"hello\"}\n";
const std::string list_line = "{\"v\":1,\"id\":2,\"cmd\":\"list\"}\n";

// A real Manager in a console over its own data folder with the 256 projects registered.
class ManagerFleet {
 public:
  explicit ManagerFleet(bool auto_start, int registered = fleet_size) : registered_(registered) {
    nlohmann::json projects = nlohmann::json::array();
    for (int i = 0; i < registered; ++i) {
      fs::create_directories(data_ / fleet_id(i));
      write_file(data_ / fleet_id(i) / "fake-script.txt", running_script());
      projects.push_back({{"uuid", fleet_id(i)},
                          {"folder", (fleet_folders() / fmt::format("Plant{:03d}", i)).string()},
                          {"autoStart", auto_start}});
    }
    write_file(data_ / "projects.json", nlohmann::json{{"version", 1}, {"projects", projects}}.dump());
    started_at_ = Clock::now();
    process_ = std::make_unique<ManagerProcess>(
        std::vector<std::string>{"console", "--data-dir", data_.string(), "--pipe", socket_.string(), "--runtime",
                                 KD_FAKE_RUNTIME_EXE},
        dir_ / "stderr.txt", "", std::function<bool()>{}, manager_exe());
    ok_ = eventually([&] { return read_file(data_ / "logs" / "manager.log").find("Manager started") != std::string::npos; },
                     fleet_limit);
    if (ok_) {
      client_.emplace(socket_.string());
      ok_ = client_->connected();
    }
  }
  ~ManagerFleet() {
    std::string reply;
    std::vector<pid_t> children;
    if (client_ && round_trip(*client_, list_line, reply)) children = numbers_after(reply, "\"pid\":");
    client_.reset();
    process_->send(SIGTERM);
    process_->wait(std::chrono::seconds(60));
    wait_gone(children, std::chrono::seconds(10));
  }

  bool ok() const { return ok_; }
  pid_t pid() const { return process_->pid(); }
  Clock::time_point started_at() const { return started_at_; }
  ControlClient& client() { return *client_; }

  // Waits until the folder watch's first look has written every project's version record: on a fresh data
  // folder that look hashes each project file and writes its record, start-up work that the 256 starts
  // measured after it must not take in.
  bool wait_first_look() {
    return eventually([&] {
      for (int i = 0; i < registered_; ++i)
        if (!fs::exists(data_ / fleet_id(i) / "publish-version.json")) return false;
      return true;
    }, fleet_limit);
  }

  // Polls `list` until every project runs; false past the limit.
  bool wait_all_running() {
    std::string reply;
    return eventually([&] {
      return round_trip(*client_, list_line, reply) &&
             count_of(reply, "\"state\":\"running\"") == static_cast<std::size_t>(fleet_size);
    }, fleet_limit);
  }

  // Sends `start` for every project, each after the reply to the one before; false on a failed reply.
  bool start_all() {
    std::string reply;
    for (int i = 0; i < fleet_size; ++i) {
      std::string line = fmt::format(R"({{"v":1,"id":{},"cmd":"start","project":"{}"}})", 100 + i, fleet_id(i)) + "\n";
      if (!round_trip(*client_, line, reply) || reply.find("\"ok\":true") == std::string::npos) return false;
    }
    return true;
  }

 private:
  FleetDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path socket_ = dir_ / "manager.sock";
  Clock::time_point started_at_;
  std::unique_ptr<ManagerProcess> process_;
  std::optional<ControlClient> client_;
  int registered_;
  bool ok_ = false;
};

std::optional<std::string> supervisord_exe() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    fs::path exe = fs::path(dir) / "supervisord";
    if (::access(exe.c_str(), X_OK) == 0) return exe.string();
  }
  return std::nullopt;
}

// supervisord with 256 programs of the fake, each marked running once spawned (startsecs=0), driven over its
// XML-RPC socket.
class SupervisorFleet {
 public:
  SupervisorFleet(const std::string& exe, bool auto_start) {
    std::string conf = fmt::format(
        "[unix_http_server]\nfile={0}/supervisor.sock\n[supervisord]\nlogfile={0}/supervisord.log\n"
        "pidfile={0}/supervisord.pid\nchildlogdir={0}\nnodaemon=true\nminfds=4096\nloglevel=warn\n"
        "[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n",
        dir_.path().string());
    for (int i = 0; i < fleet_size; ++i) {
      fs::path state = dir_ / fmt::format("p{:03d}", i);
      fs::create_directories(state);
      write_file(state / "fake-script.txt", running_script());
      conf += fmt::format(
          "[program:p{0:03d}]\ncommand={1} --state-dir {2}\nautostart={3}\nstartsecs=0\nautorestart=false\n"
          "stdout_logfile={2}/out.log\nredirect_stderr=true\n",
          i, KD_FAKE_RUNTIME_EXE, state.string(), auto_start ? "true" : "false");
    }
    write_file(dir_ / "supervisord.conf", conf);
    started_at_ = Clock::now();
    process_ = std::make_unique<ManagerProcess>(std::vector<std::string>{"-c", (dir_ / "supervisord.conf").string()},
                                                dir_ / "stderr.txt", "", std::function<bool()>{}, exe);
    ok_ = eventually([&] { return call("supervisor.getState").find("RUNNING") != std::string::npos; }, fleet_limit);
  }
  ~SupervisorFleet() {
    std::string info = call("supervisor.getAllProcessInfo");
    std::erase(info, '\n');
    std::vector<pid_t> children = numbers_after(info, "<name>pid</name><value><int>");
    (void)call("supervisor.shutdown");
    process_->wait(std::chrono::seconds(120));
    wait_gone(children, std::chrono::seconds(10));
  }

  bool ok() const { return ok_; }
  pid_t pid() const { return process_->pid(); }
  Clock::time_point started_at() const { return started_at_; }

  // One XML-RPC call without parameters; the whole HTTP response, or empty when the socket is not there.
  std::string call(std::string_view method) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (dir_ / "supervisor.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return {};
    }
    std::string body = fmt::format("<?xml version=\"1.0\"?><methodCall><methodName>{}</methodName><params/></methodCall>", method);
    std::string request = fmt::format("POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n\r\n{}",
                                      body.size(), body);
    std::string response;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char chunk[65536];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) response.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
  }

  bool wait_all_running() {
    return eventually([&] {
      return count_of(call("supervisor.getAllProcessInfo"), "<string>RUNNING</string>") ==
             static_cast<std::size_t>(fleet_size);
    }, fleet_limit);
  }

 private:
  FleetDir dir_;
  Clock::time_point started_at_;
  std::unique_ptr<ManagerProcess> process_;
  bool ok_ = false;
};

void set_ratio(benchmark::State& state, const char* name, double ours, double theirs) {
  if (theirs > 0) state.counters[name] = ours / theirs;
}

using kd::bench::Sample;

double median_of(const std::vector<Memory>& all, double Memory::*field) {
  std::vector<double> v;
  for (const auto& m : all) v.push_back(m.*field);
  return kd::bench::median(v);
}

// From the start of the executable until every project runs (all 256 with autoStart), in turn with
// supervisord starting its 256 programs; then, 2 s later, the memory of each. CPU time is the process's own
// since its start.
void BM_StartUpUntilAllRunning(benchmark::State& state) {
  fleet_folders();
  auto supervisord = supervisord_exe();
  if (!supervisord) return state.SkipWithError("supervisord is not installed");
  std::vector<Memory> mine, theirs;
  auto manager = [&](Sample& s) {
    ManagerFleet fleet(true);
    if (!fleet.ok() || !fleet.wait_all_running()) return false;
    s.wall_s = seconds_since(fleet.started_at());
    s.cpu_s = cpu_seconds_of(fleet.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the start's passing work settles
    mine.push_back(memory_of(fleet.pid()));
    return true;
  };
  auto supervisor = [&](Sample& s) {
    SupervisorFleet fleet(*supervisord, true);
    if (!fleet.ok() || !fleet.wait_all_running()) return false;
    s.wall_s = seconds_since(fleet.started_at());
    s.cpu_s = cpu_seconds_of(fleet.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    theirs.push_back(memory_of(fleet.pid()));
    return true;
  };
  kd::bench::compare_once(state, {"Manager, start-up until 256 run", manager}, {"supervisord, start-up", supervisor});
  state.counters["rss_mb"] = median_of(mine, &Memory::rss_mb);
  state.counters["pss_mb"] = median_of(mine, &Memory::pss_mb);
  state.counters["sv_rss_mb"] = median_of(theirs, &Memory::rss_mb);
  state.counters["sv_pss_mb"] = median_of(theirs, &Memory::pss_mb);
  set_ratio(state, "ratio_rss", state.counters["rss_mb"], state.counters["sv_rss_mb"]);
  set_ratio(state, "ratio_pss", state.counters["pss_mb"], state.counters["sv_pss_mb"]);
}

// 256 `start` commands to a running Manager until all run, in turn with supervisord's startAllProcesses.
// The Manager's samples also give what one running project costs it: the difference of its memory and
// descriptors between none and all 256 running (2 s after the last start, as in the start-up case), and its
// CPU time of the 256 starts, each divided by 256.
void BM_StartAll256(benchmark::State& state) {
  fleet_folders();
  auto supervisord = supervisord_exe();
  if (!supervisord) return state.SkipWithError("supervisord is not installed");
  std::vector<Memory> per_project;
  std::vector<double> cpu_per_start;
  auto manager = [&](Sample& s) {
    ManagerFleet fleet(false);
    if (!fleet.ok() || !fleet.wait_first_look()) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Memory before = memory_of(fleet.pid());
    if (!kd::bench::measure([&] { return cpu_seconds_of(fleet.pid()); },
                            [&] { return fleet.start_all() && fleet.wait_all_running(); }, s))
      return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Memory after = memory_of(fleet.pid());
    per_project.push_back({(after.rss_mb - before.rss_mb) * 1024 / fleet_size, (after.pss_mb - before.pss_mb) * 1024 / fleet_size,
                           (after.anon_mb - before.anon_mb) * 1024 / fleet_size, (after.fds - before.fds) / fleet_size});
    cpu_per_start.push_back(s.cpu_s * 1e3 / fleet_size);
    return true;
  };
  auto supervisor = [&](Sample& s) {
    SupervisorFleet fleet(*supervisord, false);
    if (!fleet.ok()) return false;
    return kd::bench::measure([&] { return cpu_seconds_of(fleet.pid()); }, [&] {
      (void)fleet.call("supervisor.startAllProcesses");
      return fleet.wait_all_running();
    }, s);
  };
  kd::bench::compare_once(state, {"Manager, 256 start commands", manager}, {"supervisord, startAllProcesses", supervisor});
  state.counters["rss_kb_per_project"] = median_of(per_project, &Memory::rss_mb);
  state.counters["pss_kb_per_project"] = median_of(per_project, &Memory::pss_mb);
  state.counters["anon_kb_per_project"] = median_of(per_project, &Memory::anon_mb);
  state.counters["fds_per_project"] = median_of(per_project, &Memory::fds);
  state.counters["cpu_ms_per_start"] = kd::bench::median(cpu_per_start);
}

// The Manager with no project registered and with 256 registered, none running: what registering costs,
// beside what running costs (above). Three samples each, in turn.
void BM_RegisteredNotRunning(benchmark::State& state) {
  fleet_folders();
  std::vector<Memory> empty, registered;
  for (auto _ : state) {
    for (int i = 0; i < kd::bench::samples_per_side; ++i) {
      for (int projects : {0, fleet_size}) {
        ManagerFleet fleet(false, projects);
        if (!fleet.ok() || !fleet.wait_first_look()) return state.SkipWithError("the Manager did not start");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        (projects == 0 ? empty : registered).push_back(memory_of(fleet.pid()));
      }
    }
  }
  state.counters["empty_rss_mb"] = median_of(empty, &Memory::rss_mb);
  state.counters["empty_anon_mb"] = median_of(empty, &Memory::anon_mb);
  state.counters["empty_fds"] = median_of(empty, &Memory::fds);
  state.counters["registered_rss_mb"] = median_of(registered, &Memory::rss_mb);
  state.counters["registered_anon_mb"] = median_of(registered, &Memory::anon_mb);
  state.counters["registered_fds"] = median_of(registered, &Memory::fds);
}

// The one Manager with all 256 running that the round trips share; stopped at the end of the program.
ManagerFleet& running_fleet() {
  static std::unique_ptr<ManagerFleet> fleet = [] {
    fleet_folders();
    auto f = std::make_unique<ManagerFleet>(true);
    if (!f->ok() || !f->wait_all_running()) std::abort();
    return f;
  }();
  return *fleet;
}

// `count` round trips of `line` a sample to the Manager with 256 running, in turn with a bare server in this
// process that answers the same line with a reply of the same size. CPU time: the Manager's, and that of the
// bare server's thread (this process's threads but the calling one).
void round_trips_against_bare_reply(benchmark::State& state, const std::string& what, const std::string& line, int count) {
  ManagerFleet& fleet = running_fleet();
  std::string reply;
  if (!round_trip(fleet.client(), line, reply)) return state.SkipWithError("no reply");
  TestDir dir;
  kd::manager::bench::ReplyServer bare((dir / "bare.sock").string(), reply.size());
  ControlClient bare_client(bare.path());
  auto trips = [&](ControlClient& client, std::function<double()> cpu) {
    return kd::bench::repeated(count, std::move(cpu), [&] { return round_trip(client, line, reply); });
  };
  kd::bench::compare_once(state, {"Manager, " + what, trips(fleet.client(), [&] { return cpu_seconds_of(fleet.pid()); })},
                          {"bare reply", trips(bare_client, kd::bench::other_threads_cpu_s)},
                          {static_cast<double>(count), 1e6, "us"});
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

void BM_HelloRoundTrip(benchmark::State& state) { round_trips_against_bare_reply(state, "hello", hello_line, 10000); }
void BM_ListRoundTrip256(benchmark::State& state) { round_trips_against_bare_reply(state, "list of 256", list_line, 2000); }

// The Manager's memory with 256 running, then after 3,000 lists.
void BM_MemoryAfterLists(benchmark::State& state) {
  ManagerFleet& fleet = running_fleet();
  for (auto _ : state) {
    Memory before = memory_of(fleet.pid());
    std::string reply;
    for (int i = 0; i < lists_for_memory; ++i)
      if (!round_trip(fleet.client(), list_line, reply)) return state.SkipWithError("no reply");
    Memory after = memory_of(fleet.pid());
    state.counters["rss_mb"] = before.rss_mb;
    state.counters["pss_mb"] = before.pss_mb;
    state.counters["rss_after_mb"] = after.rss_mb;
    state.counters["growth"] = after.rss_mb / before.rss_mb;
  }
  // KD_FLEET_HOLD=<seconds> keeps the fleet running afterwards, for a look at the process (pmap, perf).
  if (const char* hold = std::getenv("KD_FLEET_HOLD")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
}

BENCHMARK(BM_StartUpUntilAllRunning)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartAll256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisteredNotRunning)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelloRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListRoundTrip256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryAfterLists)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
