// AsyncRuntime: the Manager's multi-thread async runtime (worker threads "kd-manager") and blocking pool.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view worker_thread_name = "kd-manager";

// Worker threads: the Manager's own work between waits is short (lines of output, control requests, status
// changes), so a few threads serve hundreds of projects; each thread more costs memory of its own.
std::size_t worker_thread_count();
// Blocking pool: the project checks, which take at most one thread per processor, and two more for the file
// work that must not wait behind a burst of checks (log tails, folder scans, last good copies).
std::size_t blocking_thread_count();

class AsyncRuntime {
 public:
  // Starts the worker threads and the blocking pool, each sized by the counts below.
  static Result<std::unique_ptr<AsyncRuntime>, ErrorText> start();
  ~AsyncRuntime();

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops every worker and the pool and joins their threads; tasks still left are dropped with the runtime.
  void shutdown();

 private:
  AsyncRuntime() = default;

  // Declared first, so destroyed last: wakes are allowed again once the io_context below is gone.
  struct TeardownEnd {
    ~TeardownEnd();
  } teardown_end_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_{blocking_thread_count()};
  bool stopped_ = false;
};

}  // namespace kd::manager
