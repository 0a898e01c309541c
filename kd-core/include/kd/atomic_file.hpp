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

// True for exactly the names that write_file_atomically gives its temporary files of `target_name`: the
// name, ".tmp-" and 16 lower-case hex digits (or "<pid>-<n>" when no random bytes could be had).
bool is_atomic_temp_name(std::string_view name, std::string_view target_name);

// Removes the temporary files that writes of `target` left behind when their process died: regular files
// with one of those exact names in the target's folder, never a link or anything else. It takes the turn of
// the target's writers in this process, so it never removes the file of a write in progress here; use it
// only for files that no other process writes. How many it removed.
Result<std::size_t, IoError> remove_stale_atomic_temps(const std::filesystem::path& target);

// write_file_atomically for a file that only this process writes: the stale temporary files of the target
// are removed first, in the same turn, so that crashes leave nothing that grows.
Result<void, IoError> write_owned_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                  mode_t mode = 0644);

// Reads a whole regular file (used with size limits checked by the caller first).
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace kd
