// The Runtime's command line, environment and input lines.
#include "runtime/runtime_contract.hpp"

#include <cstdlib>
#include <string.h>

namespace kd::manager {

// Builds what a Runtime is started with and the lines it is sent, and starts nothing itself.
// make_runtime_command joins the arguments and the environment for one RuntimeLaunch; variables
// come through a lookup function, so a caller can put another source in place of the process
// environment. No state is kept between calls.
std::optional<std::string> manager_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> runtime_arguments(const RuntimeLaunch& launch) {
  std::vector<std::string> args = {"--project", launch.project_folder.string(), "--state-dir",
                                   launch.state_dir.string(), "--stop-on-stdin-eof"};
  if (launch.no_database) args.emplace_back("--no-database");
  if (launch.ide_monitor) args.emplace_back("--ide-monitor");
  return args;
}

std::vector<std::string> runtime_environment(const EnvironmentLookup& lookup) {
  std::vector<std::string> env;
  for (std::string_view name : runtime_environment_allow_list) {
    // A variable that is set but empty is still passed on, as "NAME="; only one that the lookup
    // does not have is left out.
    if (auto value = lookup(name)) env.push_back(std::string(name) + "=" + *value);
  }
  env.emplace_back(runtime_no_color_variable);
  return env;
}

RuntimeCommand make_runtime_command(const RuntimeLaunch& launch, const EnvironmentLookup& lookup) {
  return RuntimeCommand{launch.executable, runtime_arguments(launch), launch.state_dir, runtime_environment(lookup),
                        launch.open_files};
}

std::string monitor_input_line(std::string_view token) {
  std::string line;
  // 8 bytes for "monitor " and 1 for the LF. With the full size reserved first, the appends never
  // move the text, which would leave a copy of the token in a freed buffer.
  line.reserve(token.size() + 9);
  line.append("monitor ").append(token).push_back('\n');
  return line;
}

std::string reload_input_line(std::string_view nonce) {
  std::string line = "reload ";
  line.append(nonce).push_back('\n');
  return line;
}

bool is_reload_nonce(std::string_view text) {
  if (text.size() != reload_nonce_length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kd::manager
