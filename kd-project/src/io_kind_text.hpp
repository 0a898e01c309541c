// The short lower-case description of the kind of an I/O error ("permission denied"), for messages that
// show the kind rather than the system's own text.
#pragma once

#include <string_view>

namespace kd::project {

std::string_view io_kind_text(int errno_value);

}  // namespace kd::project
