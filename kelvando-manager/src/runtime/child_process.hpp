// RuntimeChild: a Runtime process with three pipes, in its own session, waited for and killed through a pidfd.
#pragma once

#include "kd/async.hpp"
#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "runtime/runtime_contract.hpp"
#include "runtime/runtime_exit.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace kd::manager {

using PipeReader = asio::posix::stream_descriptor;

// The write end of the child's standard input. One line is written at a time.
class RuntimeInput {
 public:
  explicit RuntimeInput(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

  // Writes the whole line (with its LF); the line's buffer is wiped afterwards, as it may hold a token.
  awaitable<Result<void, IoError>> write_line(std::string line);
  // Writes the line only if the pipe takes all of it at once, without waiting (for "stop": a Runtime that
  // does not read its input must not hold up the stop).
  Result<void, IoError> write_line_now(std::string_view line);
  // End of input for the child.
  void close();
  bool is_open() const { return pipe_.is_open(); }

 private:
  asio::posix::stream_descriptor pipe_;
};

class RuntimeChild {
 public:
  // Starts the command: its stdin, stdout and stderr are pipes to us, every other descriptor is closed in
  // the child, it leads a new session, its working folder is the command's, its signal mask and
  // dispositions are reset. The pipes and the pidfd are registered with `executor`.
  static Result<RuntimeChild, IoError> spawn(const asio::any_io_executor& executor, const RuntimeCommand& command);

  RuntimeChild();
  RuntimeChild(RuntimeChild&&) noexcept;
  RuntimeChild& operator=(RuntimeChild&&) noexcept;
  // A child that still runs is killed with its group (its exit code is 1) and reaped in the background.
  ~RuntimeChild();

  pid_t pid() const;
  std::optional<RuntimeInput> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the exit and returns it; later calls return the same exit at once. The exit code is the exit
  // status; 1 when we killed it; 128 + the signal for another signal; none when waiting failed. When the
  // wait is cancelled (a timer raced against it), the result has no code and nothing is recorded.
  awaitable<ChildExit> wait();
  std::optional<ChildExit> exit() const;

  // Kills the process and every process of its group (its exit code becomes 1). An already ended process
  // counts as terminated. Any other failure is returned: the process may still run.
  Result<void, IoError> terminate();

  // Tests only: the next terminate() fails with this errno instead of signalling the process.
  void fail_next_terminate_for_test(int error_number);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The exit code of a waitid() result (si_code, si_status): CLD_EXITED gives the status; a SIGKILL that we sent gives 1; any other
// signal gives 128 + the signal.
std::int32_t exit_code_of(int child_code, int status, bool killed_by_us);

}  // namespace kd::manager
