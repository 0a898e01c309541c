// The "Kelvando Runtime" event source that install registers and uninstall removes.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <filesystem>
#include <string_view>

namespace kd::manager::admin {

inline constexpr std::string_view runtime_event_source = "Kelvando Runtime";

Result<void, IoError> register_runtime_event_source(const std::filesystem::path& runtime_exe);
// True when it was removed, false when it was not registered.
Result<bool, IoError> unregister_runtime_event_source();

}  // namespace kd::manager::admin
