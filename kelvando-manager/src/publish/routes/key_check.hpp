// The IDE key check of every publish request, the active-key test of the publish jobs, and the writer of
// keys.json.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/state/publish_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

// More than this many milliseconds after the stored lastUsedMs, a successful check saves keys.json.
inline constexpr std::int64_t last_used_save_interval_ms = 60000;

struct AuthorizedKey {
  std::string key_id;
  std::string key_name;
  std::vector<std::string> scopes;
};

// The Authorization value (none when the request has no usable header) of a request from `client`.
// Failures: rate_limited, unauthorized, key_revoked, forbidden (all without message).
Result<AuthorizedKey, ApiError> authorize_publish_key(PublishState& state, std::optional<std::string_view> authorization,
                                                      std::string_view client);
// The same with the wall-clock time given (tests).
Result<AuthorizedKey, ApiError> authorize_publish_key(PublishState& state, std::optional<std::string_view> authorization,
                                                      std::string_view client, std::int64_t now_ms);

// Whether the first record with this key id is active (the rule of the key check).
bool is_key_active(PublishState& state, std::string_view key_id);

// Writes the list, copied under the state mutex with its generation, to keys.json. Writers take turns; a
// copy older than the one last written is not written (and that is no failure).
Result<void, IoError> save_keys_file(PublishState& state, const std::vector<KeyRecord>& keys, std::uint64_t generation);

}  // namespace kd::manager
