// The "cannot write" message of a destination file.
#include "base/write_error_text.hpp"

#include "kd/text.hpp"

#include <fmt/format.h>

namespace kd::manager {

std::string format_cannot_write_error(const std::filesystem::path& path, const IoError& error) {
  return fmt::format("cannot write {} ({})", utf8_lossy(path.native()), error.text());
}

}  // namespace kd::manager
