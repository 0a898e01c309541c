// The machine key file: read, checked, and created on first use without ever replacing an existing key.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <array>
#include <filesystem>

namespace kd::win::detail {

inline constexpr std::size_t machine_key_bytes = 32;
using MachineKey = std::array<unsigned char, machine_key_bytes>;

// The key of the file; with `create`, a missing file is created first.
Result<MachineKey, IoError> load_machine_key(const std::filesystem::path& path, bool create);

}  // namespace kd::win::detail
