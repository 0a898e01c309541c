// The open control connections, so that the Manager can end them in order as its very last step.
#pragma once

#include "async/task_handle.hpp"
#include "kd/async.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace kd::manager {

// Connections outlive the accept loop and keep working through the shut-down; only when the process is
// about to end are they closed here, so that none is left suspended when the async runtime goes away.
class OpenConnections {
 public:
  // Registers a connection's socket while its handler runs; forget() before the socket is closed.
  void add(std::uint64_t id, int fd);
  void forget(std::uint64_t id);
  // The task that runs the connection, to be awaited by close_all.
  void set_task(std::uint64_t id, TaskHandle task);

  // Shuts every registered socket down (reads end, writes fail) and waits for the connection tasks,
  // at most until the deadline.
  awaitable<void> close_all(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    int fd = -1;
    TaskHandle task;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::uint64_t, TaskHandle> ended_tasks_;
};

}  // namespace kd::manager
