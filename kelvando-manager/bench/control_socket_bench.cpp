// Benchmark of the control socket: hello and list (256 projects) round trips against a bare Unix-socket
// echo of the same bytes, and list from 32 clients at once.
#include "control/control_server.hpp"
#include "service/control_pipe_sddl.hpp"
#include "supervisor/supervisor.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kd;
using namespace kd::manager;
namespace fs = std::filesystem;

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  return fd;
}

// Writes the line and reads up to its reply's line feed.
void round_trip(int fd, const std::string& line, std::string& buffer) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  buffer.clear();
  char chunk[65536];
  while (buffer.empty() || buffer.back() != '\n') {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) std::abort();
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A running control server over a Supervisor with `projects` registered projects.
struct Server {
  fs::path dir;
  std::string socket;
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::vector<std::thread> workers;
  std::shared_ptr<Supervisor> supervisor;
  std::pair<WatchSender, WatchReceiver> shutdown = make_watch(false);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  explicit Server(int projects) {
    char tmpl[] = "/tmp/kd-control-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = (dir / "bench.sock").string();
    work.emplace(io.get_executor());
    supervisor = Supervisor::create(SupervisorConfig{dir / "data", "/bin/true", false, true, blocking}, io.get_executor());
    for (int i = 0; i < projects; ++i) {
      Registered r;
      r.uuid = fmt::format("KDP_{:08x}_0000_0000_0000_000000000000", i);
      r.folder = fmt::format("/srv/projects/Plant{}", i);
      supervisor->start_project_task(r);
    }
    auto instance = kd::win::create_pipe_instance(socket, control_pipe_sddl(), true);
    if (!instance) std::abort();
    asio::co_spawn(io, control_accept_loop(std::move(*instance), socket, ControlContext{supervisor, nullptr},
                                           shutdown.second),
                   asio::detached);
    for (int i = 0; i < 4; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~Server() {
    shutdown.first.send(true);
    asio::co_spawn(io, supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                   asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    blocking.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A bare echo server: one thread per client, each line sent back as it came.
struct EchoServer {
  std::string path;
  int listener;
  std::thread thread;
  explicit EchoServer(std::string p) : path(std::move(p)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 64) != 0)
      std::abort();
    thread = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          char chunk[65536];
          for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0 || ::write(fd, chunk, static_cast<std::size_t>(n)) != n) break;
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
    ::unlink(path.c_str());
  }
};

const std::string hello_line = "{\"v\":1,\"id\":1,\"cmd\":\"hello\"}\n";
const std::string list_line = "{\"v\":1,\"id\":2,\"cmd\":\"list\"}\n";

void BM_HelloRoundTrip(benchmark::State& state) {
  Server server(0);
  int fd = connect_to(server.socket);
  std::string buffer;
  for (auto _ : state) round_trip(fd, hello_line, buffer);
  ::close(fd);
}

void BM_ListRoundTrip256Projects(benchmark::State& state) {
  Server server(256);
  int fd = connect_to(server.socket);
  std::string buffer;
  for (auto _ : state) round_trip(fd, list_line, buffer);
  state.counters["reply_bytes"] = static_cast<double>(buffer.size());
  ::close(fd);
}

// The same request and reply bytes through a bare echo: the request out, then the reply's size back.
void BM_EchoRoundTrip(benchmark::State& state) {
  std::string payload(static_cast<std::size_t>(state.range(0)) - 1, 'x');
  payload += '\n';
  EchoServer echo("/tmp/kd-control-bench-echo.sock");
  int fd = connect_to(echo.path);
  std::string buffer;
  for (auto _ : state) round_trip(fd, payload, buffer);
  ::close(fd);
}

void BM_List32ClientsAtOnce(benchmark::State& state) {
  static Server* server = nullptr;
  if (state.thread_index() == 0) server = new Server(256);
  // Every thread waits for the server of thread 0 before it starts.
  while (!server) std::this_thread::yield();
  int fd = connect_to(server->socket);
  std::string buffer;
  for (auto _ : state) round_trip(fd, list_line, buffer);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete server;
    server = nullptr;
  }
}

BENCHMARK(BM_HelloRoundTrip)->UseRealTime();
BENCHMARK(BM_ListRoundTrip256Projects)->UseRealTime();
BENCHMARK(BM_EchoRoundTrip)->Arg(164)->Arg(120390)->UseRealTime();
BENCHMARK(BM_List32ClientsAtOnce)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
