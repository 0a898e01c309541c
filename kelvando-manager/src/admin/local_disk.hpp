// Whether a path lies on a local file system (not a network or user-space one).
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <filesystem>

namespace kd::manager::admin {

Result<bool, IoError> local_file_system(const std::filesystem::path& path);

}  // namespace kd::manager::admin
