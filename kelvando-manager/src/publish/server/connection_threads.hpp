// The threads that serve publish and control connections: a few I/O contexts of one thread each, a connection
// bound to one of them for its whole life, so that its reads, writes and timers never hand over between threads.
#pragma once

#include "kd/async.hpp"
#include "publish/base/connection_thread_count.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kd::manager {

class Supervisor;

// A service of the Manager's async runtime, started on first use. When the runtime ends, its blocking pool
// goes first: the connection threads are stopped and joined then, before anything of the runtime is dropped;
// the contexts themselves stay until the runtime's own operations are gone (some of them may hold a
// connection task that waits on the runtime), and whatever connection is still on them goes with them last.
class ConnectionThreads : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ConnectionThreads(asio::execution_context& owner);
  ~ConnectionThreads() override;

  // The set of the runtime that the supervisor's tasks and blocking pool belong to.
  static ConnectionThreads& of(Supervisor& supervisor);

  // The contexts in turn, one for each new connection.
  asio::any_io_executor next() { return at(next_turn()); }
  // The number of the next context in turn (below size()), and a context by its number.
  std::size_t next_turn();
  asio::any_io_executor at(std::size_t turn) { return contexts_[turn]->get_executor(); }
  // The context of the accept loop (the first one; it serves connections as well).
  asio::any_io_executor accept_executor() { return contexts_.front()->get_executor(); }

  std::size_t size() const { return contexts_.size(); }

  // Stops the threads and joins them; the contexts and what waits on them stay.
  void stop_threads();

 private:
  void shutdown() override;

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::mutex threads_mutex_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace kd::manager
