// Dispatch of a parsed command to its handler, and the output and exit code of each outcome.
#pragma once

#include <span>
#include <string_view>

namespace kd::manager {

// Parses the arguments (without the program's name), runs the command and returns the exit code:
// 0 done, 1 the command failed, 2 a command-line error (or the code a handler chose).
int run_command_line(std::span<const std::string_view> args);

}  // namespace kd::manager
