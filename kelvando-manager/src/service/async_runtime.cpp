// Building and shutting down the async runtime.
#include "service/async_runtime.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace kd::manager {

Result<std::unique_ptr<AsyncRuntime>, ErrorText> AsyncRuntime::start() {
  std::unique_ptr<AsyncRuntime> rt(new AsyncRuntime());
  rt->work_.emplace(asio::make_work_guard(rt->io_));
  unsigned count = std::max(2u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) {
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
