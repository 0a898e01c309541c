// ProjectCheckGate: project checks on the blocking pool, no more of them at once than there are processors.
#pragma once

#include "async/thread_stack.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "supervisor/project_check.hpp"

#include <atomic>
#include <cstddef>
#include <string>

namespace kd::manager {

// How many project checks may run at once: one per processor. Checks are computing work (decryption, the
// database load, hashing); more of them at once only share the processors and hold more memory.
std::size_t project_check_limit();

class ProjectCheckGate {
 public:
  // The gate's waits complete on `executor`; at most `limit` checks (at least one) run at once.
  ProjectCheckGate(asio::any_io_executor executor, std::size_t limit);

  // Runs check_project_folder on the pool once a place is free; waiting checks get places in the order
  // they asked. A check that could not run (it threw, or the wait was cancelled) is a BlockingFailure.
  // When the last running check ends, the memory the checks freed is handed back to the system.
  awaitable<Result<Result<CheckedProject, ControlError>, BlockingFailure>> check(asio::thread_pool& pool,
                                                                                 std::string folder);

  // The same for any job: `job` runs on the pool once it has a place.
  template <class Job>
  awaitable<Result<std::invoke_result_t<Job>, BlockingFailure>> run(asio::thread_pool& pool, Job job) {
    if (!co_await take_place()) co_return cancelled();
    struct Release {
      ProjectCheckGate& gate;
      asio::thread_pool& pool;
      ~Release() { gate.release(pool); }
    } release{*this, pool};
    co_return co_await run_blocking(pool, [&job] {
      // The thread may then wait long for its next job: the stack the check went down into goes back.
      struct StackRelease {
        ~StackRelease() { release_unused_stack(); }
      } stack_release;
      return job();
    });
  }

  // Checks running now (for tests).
  std::size_t running() const { return running_.load(); }

 private:
  // Waits for a place; false when the wait was cancelled.
  awaitable<bool> take_place();
  static BlockingFailure cancelled();
  void release(asio::thread_pool& pool);

  // One buffered element per running check: a send waits while the buffer is full.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> places_;
  std::atomic<std::size_t> running_{0};
};

}  // namespace kd::manager
