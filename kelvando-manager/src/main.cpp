// The program's entry: parse the command line, run one command, return its exit code.
#include "base/command_line.hpp"
#include "commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return kd::manager::run_command_line(args);
}
