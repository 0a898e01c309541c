// The Manager's limit of open descriptors: raised at start, and what its Runtimes are given.
#pragma once

#include "runtime/runtime_contract.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kd::manager {

// What a running project holds open (its three pipes, its pidfd and its runtime.log), with one to spare for
// the check or a rotation of its log; and what the Manager needs beside its projects (its logs, the
// control connections, the publish listener's, backups, the blocking pool's file work).
inline constexpr std::uint64_t descriptors_per_running_project = 6;
inline constexpr std::uint64_t manager_own_descriptors = 512;

// The descriptors a Manager with every project it can hold running needs at most.
std::uint64_t open_files_needed();

// The warning for a limit below open_files_needed(), none when it is enough.
std::optional<std::string> open_file_limit_warning(std::uint64_t limit);

// Raises the soft limit to the hard one (to the kernel's own bound, fs.nr_open, when the hard limit is
// unlimited) and logs open_file_limit_warning's text for the limit it then has. Returns the limit the
// process was started with, which its Runtimes get; none when it could not be read.
std::optional<OpenFileLimit> raise_open_file_limit();

}  // namespace kd::manager
