// Writing the administrative commands' lines, flushed at once so that they keep their order with a caller's.
#include "admin/command_output.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kd::manager::admin {

namespace {

void write_line(std::FILE* stream, std::string_view prefix, std::string_view text) {
  std::string line = fmt::format("{}{}\n", prefix, text);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_line(std::string_view text) { write_line(stdout, "", text); }

void print_warning(std::string_view text) { write_line(stderr, "warning: ", text); }

void print_command_error(std::string_view message) { write_line(stderr, "error: ", message); }

}  // namespace kd::manager::admin
