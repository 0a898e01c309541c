// The bound on project checks at once, and the release of the memory they used once none runs.
#include "supervisor/project_check_gate.hpp"

#include "kd/project/load_memory.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <thread>

namespace kd::manager {

std::size_t project_check_limit() { return std::max(1u, std::thread::hardware_concurrency()); }

ProjectCheckGate::ProjectCheckGate(asio::any_io_executor executor, std::size_t limit,
                                   std::chrono::milliseconds trim_delay)
    : places_(std::move(executor), std::max<std::size_t>(1, limit)), trim_delay_(trim_delay) {}

awaitable<Result<Result<CheckedProject, ControlError>, BlockingFailure>> ProjectCheckGate::check(
    asio::thread_pool& pool, std::string folder) {
  // By reference: the folder lives in this coroutine's frame until the check is done.
  co_return co_await run(pool, [&folder] { return check_project_folder(folder); });
}

awaitable<bool> ProjectCheckGate::take_place() {
  auto [ec] = co_await places_.async_send(boost::system::error_code{}, as_tuple_awaitable);
  if (ec) co_return false;
  ++idle_->begun;
  ++running_;
  co_return true;
}

BlockingFailure ProjectCheckGate::cancelled() {
  return BlockingFailure::of("A blocking job failed (the wait for a project check was cancelled)");
}

void ProjectCheckGate::release(asio::thread_pool& pool) {
  places_.try_receive([](boost::system::error_code) {});
  // The checks' allocations are spread over the allocator's arenas, which keep freed memory, and the loads
  // keep the memory of small project files for the next; once no check has run for a moment, both go back to
  // the system instead of staying with the Manager while it runs. A check that begins meanwhile puts the
  // hand-back off to after it.
  if (running_.fetch_sub(1) != 1) return;
  auto timer = std::make_shared<asio::steady_timer>(pool.get_executor(), trim_delay_);
  timer->async_wait([timer, idle = idle_, begun = idle_->begun.load()](boost::system::error_code ec) {
    if (ec || idle->begun.load() != begun) return;
    kd::project::release_kept_load_memory();
    ::malloc_trim(0);
    ++idle->trims;
  });
}

}  // namespace kd::manager
