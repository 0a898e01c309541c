// Benchmark of the control socket: hello and list (256 projects) round trips against a bare Unix-socket
// echo of the same bytes, and list from 32 clients at once.
#include "control/control_server.hpp"
#include "bench_control_server.hpp"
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
using kd::manager::bench::connect_to;
using kd::manager::bench::round_trip;

using Server = kd::manager::bench::ControlServer;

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
