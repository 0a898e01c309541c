// What the control socket benchmarks share: a running control server over a Supervisor in this process
// (optionally with the publish service), and a blocking client that sends one line and reads one reply.
#pragma once

#include "control/control_server.hpp"
#include "publish/server/listener.hpp"
#include "publish/state/publish_state.hpp"
#include "service/control_pipe_sddl.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kd::manager::bench {

inline int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  return fd;
}

// Writes the line and reads up to its reply's line feed.
inline void round_trip(int fd, const std::string& line, std::string& buffer) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  buffer.clear();
  char chunk[65536];
  while (buffer.empty() || buffer.back() != '\n') {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) std::abort();
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// As many worker threads as the Manager's runtime runs (service/async_runtime.cpp) on a machine of two or
// more processors.
inline constexpr unsigned manager_worker_threads = 2;

// A running control server over a Supervisor with `projects` registered projects. `publish`, when given,
// makes the publish service once the Supervisor is there; the control socket then serves it.
struct ControlServer {
  using PublishSetup = std::function<std::shared_ptr<PublishState>(ControlServer&)>;

  std::filesystem::path dir;
  std::string socket;
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::vector<std::thread> workers;
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<PublishState> publish;
  std::pair<WatchSender, WatchReceiver> shutdown = make_watch(false);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  explicit ControlServer(int projects, const PublishSetup& publish_setup = {}) {
    char tmpl[] = "/tmp/kd-control-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = (dir / "bench.sock").string();
    std::filesystem::create_directories(dir / "data");
    work.emplace(io.get_executor());
    supervisor = Supervisor::create(SupervisorConfig{dir / "data", "/bin/true", false, true, blocking}, io.get_executor());
    for (int i = 0; i < projects; ++i) {
      Registered r;
      r.uuid = fmt::format("KDP_{:08x}_0000_0000_0000_000000000000", i);
      r.folder = fmt::format("/srv/projects/Plant{}", i);
      supervisor->start_project_task(r);
    }
    if (publish_setup) publish = publish_setup(*this);
    auto instance = kd::win::create_pipe_instance(socket, control_pipe_sddl(), true);
    if (!instance) std::abort();
    asio::co_spawn(io, control_accept_loop(std::move(*instance), socket, ControlContext{supervisor, nullptr, publish},
                                           shutdown.second),
                   asio::detached);
    for (unsigned i = 0; i < manager_worker_threads; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~ControlServer() {
    if (publish) stop_publish_listener(*publish);
    shutdown.first.send(true);
    asio::co_spawn(io, supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                   asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    blocking.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace kd::manager::bench
