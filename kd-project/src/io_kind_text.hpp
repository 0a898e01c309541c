// The short lower-case description of the kind of an I/O error, shared with the rest of the system.
#pragma once

#include "kd/io_kind_text.hpp"

namespace kd::project {

using kd::io_kind_text;

}  // namespace kd::project
