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

class AsyncRuntime {
 public:
  // Starts the worker threads (one per processor, at least two) and the blocking pool (its default size).
  static Result<std::unique_ptr<AsyncRuntime>, ErrorText> start();
  ~AsyncRuntime() { shutdown(); }

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops every worker and the pool and joins their threads; tasks still left are dropped with the runtime.
  void shutdown();

 private:
  AsyncRuntime() = default;

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

}  // namespace kd::manager
