// Starting a child process with clone(CLONE_VM | CLONE_VFORK) and execve, on Linux.
//
// posix_spawn cannot give the child a limit of open descriptors other than the parent's, and the Manager
// raises its own for its hundreds of pipes: so the child is made here the way glibc's posix_spawn makes it.
// It shares our memory and runs on a stack in this function's frame while the calling thread waits (the
// other threads run on), until its execve or its exit; it touches nothing but that stack and `ChildSetup`,
// and makes only raw system calls: no allocation, no lock, no signal handler of ours.
#include "runtime/process_spawn.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

namespace kd::manager {

namespace {

// The child's frames are a few hundred bytes; the rest is room for the dynamic linker should a call of the
// child be its first (lazy binding saves the vector registers on the stack).
constexpr std::size_t child_stack_size = 64 * 1024;
// Signals 1 to 64; the kernel's signal set is 8 bytes.
constexpr int last_signal = 64;
constexpr long kernel_sigset_size = 8;

// The kernel's struct sigaction (x86-64 and arm64): handler, flags, restorer, mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

struct ChildSetup {
  const SpawnRequest* request;
  bool set_limit;
  struct rlimit limit;
  int error;  // the errno of the step that failed; read by the parent once the child is gone or has exec'd
};

// The child: sanitizer instrumentation stays out of it, as its memory is the parent's.
__attribute__((no_sanitize_address)) int child_main(void* arg) {
  ChildSetup* setup = static_cast<ChildSetup*>(arg);
  const SpawnRequest& r = *setup->request;
  // Every signal to its default action before any is unblocked: a handler of ours must never run here.
  KernelSigaction by_default{};
  by_default.handler = SIG_DFL;
  for (int sig = 1; sig <= last_signal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &by_default, nullptr, kernel_sigset_size);
  }
  if (::syscall(SYS_setsid) < 0) goto failed;
  if (::syscall(SYS_chdir, r.working_dir) != 0) goto failed;
  if (::syscall(SYS_dup2, r.input, 0) < 0 || ::syscall(SYS_dup2, r.output, 1) < 0 || ::syscall(SYS_dup2, r.errors, 2) < 0)
    goto failed;
  if (::syscall(SYS_close_range, 3u, UINT_MAX, 0u) != 0) goto failed;
  if (setup->set_limit && ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &setup->limit, nullptr) != 0) goto failed;
  {
    const unsigned long none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kernel_sigset_size) != 0) goto failed;
  }
  ::syscall(SYS_execve, r.program, r.argv, r.envp);
failed:
  setup->error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

Result<SpawnedProcess, IoError> spawn_process(const SpawnRequest& request) {
  ChildSetup setup{&request, request.open_files.has_value(), {}, 0};
  if (request.open_files) {
    setup.limit.rlim_cur = static_cast<rlim_t>(request.open_files->soft);
    setup.limit.rlim_max = static_cast<rlim_t>(request.open_files->hard);
  }
  alignas(64) unsigned char stack[child_stack_size];

  // Blocked in this thread, and so in the child from its first instruction until it has reset them.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  int pidfd = -1;
  const pid_t pid = ::clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup,
                            &pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return IoError::from_errno(clone_error);

  SpawnedProcess spawned{pid, UniqueFd(pidfd)};
  // The child has exec'd or exited by now: its memory was ours until then.
  int error = setup.error;
  if (error == 0 && !spawned.pidfd.valid()) {
    error = EINVAL;
    ::kill(pid, SIGKILL);
  }
  if (error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return IoError::from_errno(error);
  }
  return spawned;
}

}  // namespace kd::manager
