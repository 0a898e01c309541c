// The message of a destination file that cannot be written, shared by the database set-up and the last
// good copy.
#pragma once

#include "kd/io_error.hpp"

#include <filesystem>
#include <string>

namespace kd::manager {

// "cannot write {path} ({error})"
std::string format_cannot_write_error(const std::filesystem::path& path, const IoError& error);

}  // namespace kd::manager
