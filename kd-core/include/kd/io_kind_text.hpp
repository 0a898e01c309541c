// The short lower-case description of the kind of an I/O error ("permission denied"), for messages that
// show the kind rather than the system's own text.
#pragma once

#include "kd/io_error.hpp"

#include <string_view>

namespace kd {

// The kind of an errno value: "entity not found", "permission denied", ..., "other error".
std::string_view io_kind_text(int errno_value);
// The same for an I/O error; an error of a fixed kind gives its kind's description.
std::string_view io_kind_text(const IoError& error);

}  // namespace kd
