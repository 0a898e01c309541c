// ManagerOptions: what the command line gives every command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kd::manager {

struct ManagerOptions {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> pipe;
  std::optional<std::filesystem::path> runtime;
  std::optional<std::string> operator_account;
  bool no_database = false;  // the option is refused in release builds, so this stays false
  std::optional<std::uint16_t> publish_port;
  bool publish_loopback = false;
  std::optional<std::filesystem::path> pg_dir;
  std::optional<std::uint16_t> port;
  bool delete_data = false;
  std::optional<std::filesystem::path> dir;
};

}  // namespace kd::manager
