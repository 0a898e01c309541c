// Benchmark of the control socket: hello and list (256 projects) round trips against a bare Unix-socket
// server that answers the same request with a reply of the same size (in turn, three samples a side, wall
// and CPU time), and list from 32 clients at once.
#include "control/control_server.hpp"
#include "bench_control_server.hpp"
#include "reply_server.hpp"
#include "../../kd-core/bench/paired_runs.hpp"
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
using kd::manager::bench::ReplyServer;
using kd::manager::bench::round_trip;

using Server = kd::manager::bench::ControlServer;

const std::string hello_line = "{\"v\":1,\"id\":1,\"cmd\":\"hello\"}\n";
const std::string list_line = "{\"v\":1,\"id\":2,\"cmd\":\"list\"}\n";

// `count` round trips of `line` a sample, on one connection to the control server and on one to a bare
// server that answers the same line with a reply of the same size, in turn. CPU time is that of the
// servers' threads (all but this client's).
void against_bare_reply(benchmark::State& state, const std::string& what, int projects, const std::string& line,
                        int count) {
  Server server(projects);
  int fd = connect_to(server.socket);
  std::string buffer;
  round_trip(fd, line, buffer);
  state.counters["reply_bytes"] = static_cast<double>(buffer.size());
  ReplyServer bare((server.dir / "bare.sock").string(), buffer.size());
  int bare_fd = connect_to(bare.path());
  auto trips = [&](int on) {
    return kd::bench::repeated(count, kd::bench::other_threads_cpu_s, [&, on] {
      round_trip(on, line, buffer);
      return true;
    });
  };
  kd::bench::compare_once(state, {"control server, " + what, trips(fd)}, {"bare reply", trips(bare_fd)},
                          {static_cast<double>(count), 1e6, "us"});
  ::close(bare_fd);
  ::close(fd);
}

void BM_HelloAgainstBareReply(benchmark::State& state) { against_bare_reply(state, "hello", 0, hello_line, 10000); }
void BM_List256AgainstBareReply(benchmark::State& state) { against_bare_reply(state, "list of 256", 256, list_line, 2000); }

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

BENCHMARK(BM_HelloAgainstBareReply)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List256AgainstBareReply)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List32ClientsAtOnce)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
