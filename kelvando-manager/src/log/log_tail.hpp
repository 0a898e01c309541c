// Reading the last lines of a log file, across its current file and older file 1.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kd::manager {

// At most the last 4 MiB of a file are read.
inline constexpr std::uint64_t log_tail_window = 4 * 1024 * 1024;

// The last `max_lines` lines of one file, oldest first; a missing file gives no lines.
Result<std::vector<std::string>, IoError> read_log_tail(const std::filesystem::path& path, std::size_t max_lines);

// The same across the current file and older file 1 (never further).
Result<std::vector<std::string>, IoError> read_recent_log_lines(const std::filesystem::path& path, std::size_t max_lines);

}  // namespace kd::manager
