// The data folder as the Manager works with it: one absolute, plain path, however --data-dir spells it.
#pragma once

#include "kd/result.hpp"

#include <filesystem>

namespace kd::manager {

// The folder made absolute against the working folder, without empty or "." components and without a
// trailing "/". A ".." steps out of the folder that the path before it names, links followed, as the kernel
// would (realpath of that folder, then its parent); where that folder does not exist, the step is lexical.
// Links that no ".." follows stay as written. An empty path stays empty. The error, when the working folder
// cannot be read: "Cannot resolve {path} ({error})".
Result<std::filesystem::path, ErrorText> plain_data_folder(const std::filesystem::path& typed);

}  // namespace kd::manager
