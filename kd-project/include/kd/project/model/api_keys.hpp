// API keys of the project model: the keys outside callers of the API endpoints identify themselves with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kd::project {

inline constexpr std::size_t max_api_key_allowed_ips = 32;
inline constexpr std::size_t max_api_key_allowed_ip_bytes = 49;

struct ApiKey {
  std::string id;    // "ak_" and a ULID, unique in the list
  std::string name;  // display name
  bool enabled = false;
  std::array<std::uint8_t, 32> hash{};  // SHA-256 of the key's secret; the secret is not in the project
  std::vector<std::string> allowedIps;  // as stored, at most 32 of at most 49 bytes; not checked for syntax
};

}  // namespace kd::project
