// Building and shutting down the async runtime.
#include "service/async_runtime.hpp"

#include "async/waker_list.hpp"

#include <fmt/format.h>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace kd::manager {

namespace {

// Every idle worker is one more thread that a wake-up of the pool may hand work to: with four, each control
// round trip woke all four in turn, which was most of its time. Two still take the output of several busy
// projects side by side.
constexpr unsigned max_worker_threads = 2;
constexpr unsigned spare_blocking_threads = 2;
// The allocator gives each thread that meets contention an arena of its own, up to eight per processor, and
// keeps what an arena once held; a few shared arenas keep the Manager's memory near what it uses.
constexpr int max_allocator_arenas = 4;

unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

std::size_t worker_thread_count() { return std::clamp(processors(), 2u, max_worker_threads); }

std::size_t blocking_thread_count() { return processors() + spare_blocking_threads; }

Result<std::unique_ptr<AsyncRuntime>, ErrorText> AsyncRuntime::start() {
  // Before any thread of the runtime exists, so that none of them makes an arena past the bound.
  ::mallopt(M_ARENA_MAX, max_allocator_arenas);
  std::unique_ptr<AsyncRuntime> rt(new AsyncRuntime());
  rt->work_.emplace(asio::make_work_guard(rt->io_));
  const std::size_t count = worker_thread_count();
  try {
    for (std::size_t i = 0; i < count; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
      // Named by the creator, so that every worker has its name before the runtime is handed out.
      pthread_setname_np(rt->workers_.back().native_handle(), std::string(worker_thread_name).c_str());
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return ErrorText::of(fmt::format("Cannot start the async runtime ({})", e.what()));
  }
  return rt;
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
  // No thread runs the runtime any more: what its destruction drops is never resumed, so nobody is woken.
  waking_disabled_for_teardown.store(true);
}

AsyncRuntime::TeardownEnd::~TeardownEnd() { waking_disabled_for_teardown.store(false); }

void AsyncRuntime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kd::manager
