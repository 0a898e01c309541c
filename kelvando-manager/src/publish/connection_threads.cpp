// Starting, handing out and ending the publish connection threads.
#include "publish/connection_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <algorithm>

namespace kd::manager {

namespace {

constexpr const char* thread_name = "kd-publish";

unsigned thread_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, max_publish_connection_threads); }

}  // namespace

asio::execution_context::id ConnectionThreads::id;

ConnectionThreads::ConnectionThreads(asio::execution_context& owner) : asio::execution_context::service(owner) {
  unsigned count = thread_count();
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
    pthread_setname_np(threads_.back().native_handle(), thread_name);
  }
}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

ConnectionThreads& ConnectionThreads::of(const asio::any_io_executor& executor) {
  return asio::use_service<ConnectionThreads>(asio::query(executor, asio::execution::context));
}

asio::any_io_executor ConnectionThreads::next() {
  std::size_t at = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[at]->get_executor();
}

void ConnectionThreads::shutdown() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  // What is still queued or waiting on a context (a connection that was draining) goes with it; the first
  // context goes first, as a pending accept there may hold a new socket of any other one.
  for (auto& context : contexts_) context.reset();
  contexts_.clear();
}

}  // namespace kd::manager
