// The one seam through which system tools (groupadd, usermod, systemctl, nft) are run by absolute path.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kd::win {

struct CommandOutput {
  int exit_code = 0;  // the exit status; 128 + the signal when a signal ended the program
  std::string out;    // standard output (at most 1 MiB kept)
  std::string err;    // standard error (at most 1 MiB kept)
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (an absolute path, no shell) with `args`, standard input empty, and waits for it. An error
  // only when the program cannot be started; a failing exit code is a value.
  virtual Result<CommandOutput, IoError> run(std::string_view program, const std::vector<std::string>& args) = 0;
};

// The runner that starts real processes (environment: PATH=/usr/sbin:/usr/bin:/sbin:/bin, LC_ALL=C).
CommandRunner& system_command_runner();

// "{program} failed (exit code {n}): {standard error}" for a run that did not exit with 0.
IoError command_failure(std::string_view program, const CommandOutput& output);

}  // namespace kd::win
