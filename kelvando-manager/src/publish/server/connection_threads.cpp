// Starting, handing out and ending the publish connection threads.
#include "publish/server/connection_threads.hpp"

#include "supervisor/supervisor.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

namespace kd::manager {

namespace {

constexpr const char* thread_name = "kd-publish";

// A service of the blocking pool, which the runtime ends before its I/O context: it stops the connection
// threads first.
class ThreadsStop : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ThreadsStop(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void attach(ConnectionThreads& threads) { threads_.store(&threads); }

 private:
  void shutdown() override {
    if (auto* threads = threads_.load()) threads->stop_threads();
  }
  std::atomic<ConnectionThreads*> threads_{nullptr};
};

asio::execution_context::id ThreadsStop::id;

}  // namespace

asio::execution_context::id ConnectionThreads::id;

ConnectionThreads::ConnectionThreads(asio::execution_context& owner) : asio::execution_context::service(owner) {
  unsigned count = publish_connection_thread_count();
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
    pthread_setname_np(threads_.back().native_handle(), thread_name);
  }
}

// The runtime's own services have been shut down by now, and with them every operation of theirs that held a
// connection task; what is left on the contexts (a connection that was draining) goes with them. The first
// context goes first, as a pending accept there may hold a new socket of any other one.
ConnectionThreads::~ConnectionThreads() {
  stop_threads();
  for (auto& context : contexts_) context.reset();
}

ConnectionThreads& ConnectionThreads::of(Supervisor& supervisor) {
  auto& threads = asio::use_service<ConnectionThreads>(asio::query(supervisor.executor(), asio::execution::context));
  asio::use_service<ThreadsStop>(supervisor.blocking()).attach(threads);
  return threads;
}

std::size_t ConnectionThreads::next_turn() { return turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size(); }

void ConnectionThreads::stop_threads() {
  std::lock_guard lock(threads_mutex_);
  for (auto& context : contexts_)
    if (context) context->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

// When the runtime's I/O context ends (the threads have normally been stopped with the blocking pool).
void ConnectionThreads::shutdown() { stop_threads(); }

}  // namespace kd::manager
