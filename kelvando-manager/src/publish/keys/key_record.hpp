// IDE keys as stored in keys.json: the record, the file's reader and writer, the public form and the
// Authorization header grammar.
#pragma once

#include "kd/json_parse.hpp"
#include "kd/json_write.hpp"
#include "kd/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::size_t max_key_records = 256;
inline constexpr std::string_view publish_scope = "publish";

// Fields in the order of keys.json.
struct KeyRecord {
  std::string key_id;  // 16 lower-case hex digits
  std::string key_name;
  std::string machine;
  std::string user;
  std::vector<std::string> scopes;
  std::string secret_sha256;  // of the 43 characters of the secret text
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> last_used_ms;
  std::optional<std::int64_t> revoked_ms;

  bool active() const { return !revoked_ms; }
  bool operator==(const KeyRecord&) const = default;
};

// The records of keys.json ({"version", "keys"} or [version, keys]) that have a well-formed key id and
// secret hash, in file order, at most the first 256.
Result<std::vector<KeyRecord>, json::JsonError> parse_keys_file(std::string_view text);
// Version 1, pretty-printed with two blanks of indent, absent times as null, no final line feed.
Result<std::string, ErrorText> keys_file_text(const std::vector<KeyRecord>& keys);

// The form administrators see: everything but the secret hash, keys in byte order.
json::Ordered public_key_json(KeyRecord key);

// Removes every record with the id; the others keep their order.
void remove_key_by_id(std::vector<KeyRecord>& keys, std::string_view key_id);
// Removes and returns the record at `index` (which must be below the list's length).
KeyRecord remove_key_at(std::vector<KeyRecord>& keys, std::size_t index);

// The key id and secret of an Authorization value "KdKey <16 hex>:<43 base64url>", 66 bytes in all, the
// secret the canonical text of 32 bytes.
struct KeyHeader {
  std::string_view key_id;
  std::string_view secret;
};
std::optional<KeyHeader> parse_key_header(std::string_view value);

}  // namespace kd::manager
