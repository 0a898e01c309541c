// Starting, waiting for and killing Runtime processes on Linux.
#include "runtime/child_process.hpp"

#include "kd/unique_fd.hpp"
#include "runtime/process_group.hpp"
#include "runtime/process_spawn.hpp"

#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares the pidfd calls without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace kd::manager {

namespace {

constexpr int output_pipe_size = 1024 * 1024;

// Moves a descriptor above the standard ones, so that dup2 in the child always makes a fresh copy.
Result<void, IoError> lift_above_stdio(UniqueFd& f) {
  if (f.get() > 2) return {};
  int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return IoError::last();
  f.reset(moved);
  return {};
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return IoError::last();
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  KD_CHECK(lift_above_stdio(p.read));
  KD_CHECK(lift_above_stdio(p.write));
  return p;
}

Result<void, IoError> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return IoError::last();
  return {};
}

// Waits for a killed child on a thread of its own, so that a process stuck in the kernel holds up nobody.
void reap_in_background(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    ::close(pidfd);
    return;
  }
  // The async waits left the pidfd non-blocking, and waitid on a non-blocking pidfd does not wait.
  int flags = ::fcntl(pidfd, F_GETFL);
  if (flags >= 0) ::fcntl(pidfd, F_SETFL, flags & ~O_NONBLOCK);
  std::thread([pidfd] {
    siginfo_t later{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &later, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }).detach();
}

}  // namespace

struct RuntimeChild::State {
  pid_t pid = 0;
  asio::posix::stream_descriptor pidfd;
  std::optional<RuntimeInput> input;
  std::optional<PipeReader> output;
  std::optional<PipeReader> errors;
  std::optional<ChildExit> exit;
  bool killed_by_us = false;
  int fail_terminate_with = 0;

  explicit State(const asio::any_io_executor& ex) : pidfd(ex) {}
};

std::int32_t exit_code_of(int child_code, int status, bool killed_by_us) {
  if (child_code == CLD_EXITED) return static_cast<std::int32_t>(status);
  if (status == SIGKILL && killed_by_us) return 1;
  return 128 + status;
}

Result<RuntimeChild, IoError> RuntimeChild::spawn(const asio::any_io_executor& executor, const RuntimeCommand& command) {
  // A write to the input of a Runtime that has ended must fail with EPIPE, not end the Manager. The children
  // get the default disposition back (spawn_process).
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  KD_TRY(Pipe in, make_pipe());
  KD_TRY(Pipe out, make_pipe());
  KD_TRY(Pipe err, make_pipe());

  std::string program = command.executable.string();
  std::string working_dir = command.working_dir.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = command.arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = command.environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Our ends, made ready before the child exists, so that nothing can fail once it runs. Room for a burst of
  // output, so that a Runtime is seldom held up by a busy Manager (best effort).
  ::fcntl(out.read.get(), F_SETPIPE_SZ, output_pipe_size);
  ::fcntl(err.read.get(), F_SETPIPE_SZ, output_pipe_size);
  KD_CHECK(set_nonblocking(in.write.get()));
  KD_CHECK(set_nonblocking(out.read.get()));
  KD_CHECK(set_nonblocking(err.read.get()));

  SpawnRequest request{program.c_str(), argv.data(), envp.data(), working_dir.c_str(),
                       in.read.get(),    out.write.get(), err.write.get(), command.open_files};
  KD_TRY(SpawnedProcess spawned, spawn_process(request));
  const pid_t pid = spawned.pid;
  UniqueFd pidfd = std::move(spawned.pidfd);
  in.read.reset();
  out.write.reset();
  err.write.reset();

  RuntimeChild child;
  child.state_ = std::make_unique<State>(executor);
  State& s = *child.state_;
  s.pid = pid;
  s.pidfd.assign(pidfd.release());
  s.input.emplace(asio::posix::stream_descriptor(executor, in.write.release()));
  s.output.emplace(executor, out.read.release());
  s.errors.emplace(executor, err.read.release());
  return child;
}

RuntimeChild::RuntimeChild() = default;
RuntimeChild::RuntimeChild(RuntimeChild&&) noexcept = default;

RuntimeChild& RuntimeChild::operator=(RuntimeChild&& other) noexcept {
  if (this != &other) {
    RuntimeChild old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

RuntimeChild::~RuntimeChild() {
  if (!state_ || !state_->pidfd.is_open()) return;
  int fd = state_->pidfd.release();
  if (!state_->exit) {
    ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    kill_process_group(state_->pid);
    reap_in_background(fd);
  } else {
    ::close(fd);
  }
}

pid_t RuntimeChild::pid() const { return state_ ? state_->pid : 0; }

std::optional<RuntimeInput> RuntimeChild::take_stdin() {
  if (!state_) return std::nullopt;
  return std::exchange(state_->input, std::nullopt);
}
std::optional<PipeReader> RuntimeChild::take_stdout() {
  if (!state_) return std::nullopt;
  return std::exchange(state_->output, std::nullopt);
}
std::optional<PipeReader> RuntimeChild::take_stderr() {
  if (!state_) return std::nullopt;
  return std::exchange(state_->errors, std::nullopt);
}

std::optional<ChildExit> RuntimeChild::exit() const {
  if (!state_) return std::nullopt;
  return state_->exit;
}

awaitable<ChildExit> RuntimeChild::wait() {
  if (!state_) co_return ChildExit{};
  State& s = *state_;
  while (!s.exit) {
    auto [ec] = co_await s.pidfd.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple_awaitable);
    if (s.exit) break;
    if (ec == asio::error::operation_aborted) co_return ChildExit{};
    if (ec) {
      s.exit = ChildExit{};
      break;
    }
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.native_handle()), &info,
                 WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      s.exit = ChildExit{};  // somebody else reaped it: the exit code is lost
      break;
    }
    if (info.si_pid == 0) continue;
    s.exit = ChildExit{exit_code_of(info.si_code, info.si_status, s.killed_by_us)};
  }
  co_return *s.exit;
}

Result<void, IoError> RuntimeChild::terminate() {
  if (!state_ || state_->exit || !state_->pidfd.is_open()) return {};
  State& s = *state_;
  if (s.fail_terminate_with != 0) return IoError::from_errno(std::exchange(s.fail_terminate_with, 0));
  if (::pidfd_send_signal(s.pidfd.native_handle(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return {};
    return IoError::last();
  }
  // The Runtime leads its own session and group: whatever it started there goes with it.
  kill_process_group(s.pid);
  s.killed_by_us = true;
  return {};
}

void RuntimeChild::fail_next_terminate_for_test(int error_number) {
  if (state_) state_->fail_terminate_with = error_number;
}

awaitable<Result<void, IoError>> RuntimeInput::write_line(std::string line) {
  auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(line), as_tuple_awaitable);
  (void)n;
  wipe_string(line);
  if (ec) co_return IoError::from_errno(ec.value());
  co_return Result<void, IoError>{};
}

Result<void, IoError> RuntimeInput::write_line_now(std::string_view line) {
  if (!pipe_.is_open()) return IoError::from_errno(EPIPE);
  ssize_t n;
  do {
    n = ::write(pipe_.native_handle(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return IoError::last();
  if (static_cast<std::size_t>(n) != line.size()) return IoError::from_errno(EAGAIN);
  return {};
}

void RuntimeInput::close() {
  boost::system::error_code ignored;
  pipe_.close(ignored);
}

}  // namespace kd::manager
