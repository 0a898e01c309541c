// Console output of other programs decoded as UTF-8.
#include "kd/win/console_text.hpp"

#include "kd/text.hpp"

namespace kd::win {

std::string decode_console_output(std::string_view bytes) { return utf8_lossy(bytes); }

}  // namespace kd::win
