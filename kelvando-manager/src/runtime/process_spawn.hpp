// Starting a child process the way posix_spawn does, with a limit of open descriptors of its own.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/unique_fd.hpp"
#include "runtime/runtime_contract.hpp"

#include <sys/types.h>

#include <optional>

namespace kd::manager {

// Everything the child needs, made before it exists (the child allocates nothing).
struct SpawnRequest {
  const char* program = nullptr;  // run as it is, no search of PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;
  int input = -1;  // become the child's 0, 1 and 2; each must be above 2
  int output = -1;
  int errors = -1;
  std::optional<OpenFileLimit> open_files;  // none: the parent's own
};

struct SpawnedProcess {
  pid_t pid = 0;
  UniqueFd pidfd;  // the child's, made with it: it cannot name another process
};

// Starts the program in a new session with only the three descriptors (every other one is closed, whether
// or not it is close-on-exec), the working folder, an empty signal mask and every signal at its default
// action, and the limit of open descriptors when one is given. A failure of any step in the child (chdir,
// execve, ...) is the error of the call, and no process is left behind.
Result<SpawnedProcess, IoError> spawn_process(const SpawnRequest& request);

}  // namespace kd::manager
