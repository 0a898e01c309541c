// Reading and writing the publish folder's files.
#include "publish/state/publish_files.hpp"

#include "kd/atomic_file.hpp"
#include "kd/json_read.hpp"
#include "kd/json_write.hpp"
#include "publish/keys/pairing_proof.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace kd::manager {

namespace {

// Reads files up to a size limit, replaces them atomically with owner-only access, and converts
// the settings and server id records to and from JSON text. Loading takes two steps:
// read_file_limited yields the bytes or none, then a parser turns them into a record, and
// invalid_file adds the path to a parser's error. The parsers look at shape and types; whether a
// server id is well formed is left to is_server_id.
constexpr mode_t publish_file_mode = 0600;

// Array forms of the records: exactly `count` elements.
Result<const json::Array*, json::JsonError> open_array(const json::Value& v, std::size_t count, std::string_view record) {
  const auto& items = v.as_array();
  // The exact count lets callers index the elements without a check of their own; as settings,
  // [true] is refused and so is [true, 8446, 1].
  if (items.size() != count)
    return json::invalid_value(v, fmt::format("{} with {} element{}", record, count, count == 1 ? "" : "s"));
  // Points into `v`, so the caller's value must outlive the result.
  return &items;
}

}  // namespace

Result<std::optional<std::string>, IoError> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  struct stat st;
  // lstat does not follow a link, so a link fails the regular-file test below even when its target
  // is a file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return IoError::last();
  }
  if (!S_ISREG(st.st_mode)) return IoError::of_kind(IoKind::invalid_input, fmt::format("{} is not a file", path.string()));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return IoError::of_kind(IoKind::invalid_data, fmt::format("{} is too large", path.string()));
  KD_TRY(std::string bytes, read_whole_file(path));
  // Tested again because the file may have grown since lstat; exactly `limit` bytes still pass.
  if (bytes.size() > limit) return IoError::of_kind(IoKind::invalid_data, fmt::format("{} is too large", path.string()));
  return std::optional<std::string>(std::move(bytes));
}

Result<void, IoError> write_publish_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomically(path, bytes, publish_file_mode);
}

IoError invalid_file(const std::filesystem::path& path, const json::JsonError& reason) {
  return IoError::of_kind(IoKind::invalid_data, fmt::format("{} is invalid ({})", path.string(), reason.text()));
}

Result<PublishSettings, json::JsonError> parse_publish_settings(std::string_view text) {
  KD_TRY(json::Value v, json::parse(text));
  PublishSettings s;
  if (v.is_array()) {
    KD_TRY(const json::Array* items, open_array(v, 2, "tuple struct Settings"));
    KD_TRY(s.enabled, json::read<bool>((*items)[0]));
    KD_TRY(s.port, json::read<std::uint16_t>((*items)[1]));
    return s;
  }
  KD_TRY(auto fields, json::Fields::open(v, "struct Settings", {"enabled", "port"}));
  KD_TRY(s.enabled, fields.required<bool>("enabled"));
  KD_TRY(s.port, fields.required<std::uint16_t>("port"));
  return s;
}

Result<std::string, ErrorText> settings_file_text(bool enabled, std::uint16_t port) {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = enabled;
  o["port"] = port;
  return json::to_pretty_text(o);
}

bool is_server_id(std::string_view text) { return is_lower_hex_digits(text, 32); }

Result<std::string, json::JsonError> parse_server_file(std::string_view text) {
  KD_TRY(json::Value v, json::parse(text));
  if (v.is_array()) {
    KD_TRY(const json::Array* items, open_array(v, 1, "tuple struct ServerFile"));
    return json::read<std::string>((*items)[0]);
  }
  KD_TRY(auto fields, json::Fields::open(v, "struct ServerFile", {"serverId"}));
  return fields.required<std::string>("serverId");
}

std::string server_file_text(std::string_view server_id) {
  // Doubled braces print as single ones. The id goes in unescaped, so it must hold no quote,
  // backslash or control character; a hex id meets this.
  return fmt::format("{{\n  \"serverId\": \"{}\"\n}}", server_id);
}

}  // namespace kd::manager
