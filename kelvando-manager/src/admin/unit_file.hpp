// The systemd unit of the Manager service: its settings and its text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager::admin {

inline constexpr std::string_view runtime_unit_name = "kelvando-runtime.service";
inline constexpr std::string_view service_display_name = "Kelvando Runtime Manager";
inline constexpr std::string_view service_description =
    "Runs Kelvando Studio projects (web pages, PLC communication) in the background.";

// What the service's command line carries besides the executable and "service".
struct ServiceCommandLine {
  std::filesystem::path executable;                  // absolute
  std::optional<std::filesystem::path> data_dir;     // absolute; only when install was given --data-dir
  std::optional<std::filesystem::path> runtime_exe;  // absolute; only when install was given --runtime
};

// One argument of an ExecStart= line: as it is when it holds only plain characters, else in double quotes
// with C escapes; "%" and "$" are doubled so that systemd expands neither its "%" codes nor variables.
std::string quote_unit_argument(std::string_view argument);

// The whole text of kelvando-runtime.service.
std::string runtime_unit_text(const ServiceCommandLine& command_line);

}  // namespace kd::manager::admin
