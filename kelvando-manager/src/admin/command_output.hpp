// The output of the administrative commands: progress lines, warnings and the one error line.
#pragma once

#include <string_view>

namespace kd::manager::admin {

// One progress line on standard output.
void print_line(std::string_view text);

// "warning: " and the text on standard error; the command goes on.
void print_warning(std::string_view text);

// "error: " and the message on standard error, the line that ends a failed command.
void print_command_error(std::string_view message);

}  // namespace kd::manager::admin
