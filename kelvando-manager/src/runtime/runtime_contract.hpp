// How the Manager starts a Kelvando Runtime: its command line, working folder, environment and input lines.
#pragma once

#include "kd/secret_text.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

// A limit of open descriptors (RLIMIT_NOFILE): the soft limit a process meets, the hard one it may raise it to.
struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  bool operator==(const OpenFileLimit&) const = default;
};

// What one start of a Runtime is made of.
struct RuntimeLaunch {
  std::filesystem::path executable;
  std::filesystem::path project_folder;  // the registered folder, or the last good snapshot folder
  std::filesystem::path state_dir;       // <data folder>/<project id>: --state-dir and the working folder
  bool no_database = false;              // the Manager itself runs with --no-database
  bool ide_monitor = false;              // an IDE run that has a monitor token
  // The Runtime's limit of open descriptors: the one the Manager was started with, before it raised its
  // own (a Runtime, or a library in it, may still use select(), which cannot take descriptors past 1,024).
  // None: the Manager's own.
  std::optional<OpenFileLimit> open_files;
};

// A ready-to-start child: the program, its arguments (without argv[0]), working folder and environment.
struct RuntimeCommand {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::filesystem::path working_dir;
  std::vector<std::string> environment;  // "NAME=value", in this order
  std::optional<OpenFileLimit> open_files;  // none: the Manager's own
};

// The variables copied from the Manager's own environment, when it has them, in this order.
inline constexpr std::array<std::string_view, 14> runtime_environment_allow_list = {
    "SystemRoot", "SystemDrive", "windir",   "TEMP", "TMP",  "ProgramData", "COMPUTERNAME",
    "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "PATH", "HOME", "LANG", "TZ", "TMPDIR"};
// Set last, always.
inline constexpr std::string_view runtime_no_color_variable = "NO_COLOR=1";

// Looks a variable of the Manager's environment up; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> manager_environment(std::string_view name);

// "--project P --state-dir S --stop-on-stdin-eof [--no-database] [--ide-monitor]".
std::vector<std::string> runtime_arguments(const RuntimeLaunch& launch);
// The allow-listed variables that `lookup` has, then NO_COLOR=1. Nothing else.
std::vector<std::string> runtime_environment(const EnvironmentLookup& lookup);
RuntimeCommand make_runtime_command(const RuntimeLaunch& launch, const EnvironmentLookup& lookup = manager_environment);

// Lines written to the Runtime's standard input, each with its LF.
std::string monitor_input_line(std::string_view token);
std::string reload_input_line(std::string_view nonce);
inline constexpr std::string_view stop_input_line = "stop\n";

// A reload nonce is exactly 32 characters from 0-9 and a-f.
inline constexpr std::size_t reload_nonce_length = 32;
bool is_reload_nonce(std::string_view text);

// Overwrites the bytes of a text that held a secret (a monitor token or the line carrying it).
using kd::wipe_string;

}  // namespace kd::manager
