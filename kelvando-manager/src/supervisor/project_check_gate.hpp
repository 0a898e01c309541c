// ProjectCheckGate: project checks on the blocking pool, no more of them at once than there are processors.
#pragma once

#include "async/thread_stack.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "supervisor/project_check.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kd::manager {

// How many project checks may run at once: one per processor. Checks are computing work (decryption, the
// database load, hashing); more of them at once only share the processors and hold more memory.
std::size_t project_check_limit();

// How long no check must have run before the freed memory goes back: starts that come one after another
// reuse it instead of faulting it in again for each check.
inline constexpr std::chrono::milliseconds check_trim_delay{250};

class ProjectCheckGate {
 public:
  // The gate's waits complete on `executor`; at most `limit` checks (at least one) run at once. The freed
  // memory goes back once no check has run for `trim_delay`.
  ProjectCheckGate(asio::any_io_executor executor, std::size_t limit,
                   std::chrono::milliseconds trim_delay = check_trim_delay);

  // Runs check_project_folder on the pool once a place is free; waiting checks get places in the order
  // they asked. A check that could not run (it threw, or the wait was cancelled) is a BlockingFailure.
  // Once no check has run for a moment, the memory the checks freed is handed back to the system.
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

  // Checks running now, and times the freed memory was handed back (for tests).
  std::size_t running() const { return running_.load(); }
  std::size_t trims() const { return idle_->trims.load(); }

 private:
  // Waits for a place; false when the wait was cancelled.
  awaitable<bool> take_place();
  static BlockingFailure cancelled();
  void release(asio::thread_pool& pool);

  // One buffered element per running check: a send waits while the buffer is full.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> places_;
  std::atomic<std::size_t> running_{0};
  std::chrono::milliseconds trim_delay_;
  // Shared with the pending hand-back, which may outlive the gate.
  struct Idle {
    std::atomic<std::uint64_t> begun{0};  // checks that took a place
    std::atomic<std::size_t> trims{0};
  };
  std::shared_ptr<Idle> idle_ = std::make_shared<Idle>();
};

}  // namespace kd::manager
