// The path rules of a publish file list: the path checks and the segment checks, in their order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// The folders a published file may lie in, in the order the project folder is scanned.
inline constexpr std::string_view asset_folders[] = {"pages", "images", "videos", "sounds", "models", "animations", "fonts"};

// What a path_too_long problem says when the path is short enough but one of its names is longer than the
// file system takes.
inline constexpr std::string_view long_name_message = "A file or folder name may be at most 255 bytes long (in UTF-8)";

// The problem code of the first path or segment check the (valid UTF-8) path fails, or none. A path is too
// long beyond 240 UTF-16 code units, and also when one of its names (the texts between `/`) has more than
// 255 bytes.
std::optional<std::string_view> manifest_path_problem(std::string_view path);

// The message that goes with the code the path gave, or empty.
std::string_view manifest_problem_message(std::string_view code, std::string_view path);

// The code of the first segment check the segment fails, or none.
std::optional<std::string_view> segment_problem(std::string_view segment);

// The first whole characters of a valid UTF-8 text that fit in `units` UTF-16 code units.
std::string cut_to_utf16_units(std::string_view text, std::size_t units);

}  // namespace kd::manager
