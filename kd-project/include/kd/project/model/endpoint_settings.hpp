// The HTTP settings of an API endpoint script: method, path, who may call it and the limits of a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kd::project {

// Signed-in users, optionally holding a permission.
struct EndpointAuthSession {
  std::optional<std::string> permissionId;  // "perm_" and a ULID; not looked up
};
// Callers presenting one of these API keys.
struct EndpointAuthApiKey {
  std::vector<std::string> keys;  // 0 to 100 ids "ak_" and a ULID, in the order given; not looked up
};
// Anyone.
struct EndpointAuthAnonymous {};

using EndpointAuth = std::variant<EndpointAuthSession, EndpointAuthApiKey, EndpointAuthAnonymous>;

enum class EndpointLog { none, failures, all };

struct EndpointSettings {
  std::string method;  // GET, PUT, POST, PATCH or DELETE
  std::string path;    // at most 256 UTF-16 code units, may be empty
  EndpointAuth auth;
  std::uint32_t maxBodyKb = 0;      // 1 to 1024
  std::uint32_t timeoutSec = 0;     // 1 to 120
  std::uint32_t ratePerMinute = 0;  // 1 to 6000
  std::uint32_t maxConcurrent = 0;  // 1 to 16
  EndpointLog log = EndpointLog::none;
};

}  // namespace kd::project
