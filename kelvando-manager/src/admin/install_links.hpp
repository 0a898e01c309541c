// The link refusal used before install writes into a folder and by the install folder commands.
#pragma once

#include "kd/result.hpp"

#include <filesystem>

namespace kd::manager::admin {

// Refuses a path that is a symbolic link; a missing path passes.
Result<void, ErrorText> refuse_link_for_install(const std::filesystem::path& path);

}  // namespace kd::manager::admin
