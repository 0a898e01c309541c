// Replacing a stored file so that a crash leaves either the old or the new content, never a mix.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kd {

// Writes `bytes` to a uniquely named temporary file in the target's folder, flushes it to disk, renames it
// over the target and flushes the folder. Writers of one path in this process take turns. On failure the
// target is unchanged and the temporary file is removed.
Result<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            mode_t mode = 0644);

// True for names that write_file_atomically uses for its temporary files of `target_name`.
bool is_atomic_temp_name(std::string_view name, std::string_view target_name);

// Reads a whole regular file (used with size limits checked by the caller first).
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace kd
