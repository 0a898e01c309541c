// The command line: parsing into ManagerOptions and a command, the usage text, and the shared path defaults.
#pragma once

#include "kd/result.hpp"
#include "base/options.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view manager_version = "2.0.6";
inline constexpr std::string_view default_data_folder = "/var/lib/kelvando/runtime";
inline constexpr std::string_view runtime_exe_name = "kelvando-runtime";

// The usage text: 28 lines, no line feed after the last.
extern const std::string_view usage_text;

struct ParsedCommandLine {
  std::string command;  // a command word, "help" or "version"
  ManagerOptions options;
};

// Parses the arguments after the program's name. The error is the message of "error: {}".
Result<ParsedCommandLine, ErrorText> parse_command_line(std::span<const std::string_view> args);

// The data folder: --data-dir, else /var/lib/kelvando/runtime. Not created or examined here.
Result<std::filesystem::path, ErrorText> default_data_dir(const ManagerOptions& options);

// The Runtime executable: --runtime, else kelvando-runtime next to this program; it must exist and not be
// a folder.
Result<std::filesystem::path, ErrorText> default_runtime_exe(const ManagerOptions& options);

}  // namespace kd::manager
