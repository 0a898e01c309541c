// Text from the console output of other programs.
#pragma once

#include <string>
#include <string_view>

namespace kd::win {

// The output as UTF-8, each invalid sequence replaced by U+FFFD. Never fails.
std::string decode_console_output(std::string_view bytes);

}  // namespace kd::win
