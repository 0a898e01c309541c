// Length limits counted in characters (Unicode scalar values) rather than bytes or UTF-16 code units.
#pragma once

#include "kd/project/unicode.hpp"

#include <string_view>

namespace kd::project {

// True when the valid UTF-8 text has at most `max` characters.
inline bool fits_characters(std::string_view text, std::size_t max) {
  return unicode::first_characters(text, max).size() == text.size();
}

}  // namespace kd::project
