// Opening below a folder descriptor without ever following a link or leaving the folder (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV), and listing an open folder.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/win/links.hpp"
#include "kd/unique_fd.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace kd::win {

// openat2 of `relative` below the folder `dir`; O_CLOEXEC and O_NOFOLLOW are always added, `mode` is used
// with O_CREAT. A link on the way is ELOOP, a mount point EXDEV.
Result<UniqueFd, IoError> open_beneath(int dir, const std::string& relative, int flags, mode_t mode = 0);

// A folder below `dir`: "not a folder (link or file)" for a link or anything else.
Result<UniqueFd, IoError> open_folder_below(int dir, const std::string& relative);

// A file below `dir` opened for reading as open_regular_file_checked opens one: links, folders, FIFOs,
// sockets and devices are "not a regular file (link or device)" (without blocking), a file with more than one
// name is hard_linked (and closed).
Result<RegularFileOpen, IoError> open_regular_file_below(int dir, const std::string& relative);

// The names of an open folder in listing order, without "." and ".."; the descriptor stays open.
Result<std::vector<std::string>, IoError> list_open_folder(int dir);

}  // namespace kd::win
