// The files of the publish folder: the bounded reader, the atomic writer, and the settings and server id
// records.
#pragma once

#include "kd/io_error.hpp"
#include "kd/json_parse.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view publish_folder_name = "publish";
inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view keys_file_name = "keys.json";
inline constexpr std::string_view server_file_name = "server.json";
inline constexpr std::uint64_t publish_record_size_limit = 1024 * 1024;
inline constexpr std::uint16_t default_publish_port = 8446;

// The whole file, or none when the path does not exist. A folder, link or other non-file is refused
// ("{path} is not a file"), and so is a file larger than `limit` ("{path} is too large").
Result<std::optional<std::string>, IoError> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);

// Every publish file is replaced atomically and flushed; the files are readable by their owner only.
Result<void, IoError> write_publish_file(const std::filesystem::path& path, std::string_view bytes);

// "{path} is invalid ({reason})", as an I/O error of invalid data.
IoError invalid_file(const std::filesystem::path& path, const json::JsonError& reason);

struct PublishSettings {
  bool enabled = false;
  std::uint16_t port = default_publish_port;
};

// The object {"enabled", "port"} with exactly these keys, or the array [enabled, port].
Result<PublishSettings, json::JsonError> parse_publish_settings(std::string_view text);
// settings.json: enabled and port in this order, two blanks of indent, no final line feed.
Result<std::string, ErrorText> settings_file_text(bool enabled, std::uint16_t port);

// The server id: 32 characters of 0-9 and a-f.
bool is_server_id(std::string_view text);
// The object {"serverId"} or the array [serverId]; the id itself is not checked here.
Result<std::string, json::JsonError> parse_server_file(std::string_view text);
std::string server_file_text(std::string_view server_id);

}  // namespace kd::manager
