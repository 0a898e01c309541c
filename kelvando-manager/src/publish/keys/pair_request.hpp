// The body of a pairing request: the client proof, the IDE's nonce and the names the new key will carry.
#pragma once

#include "kd/json_value.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace kd::manager {

inline constexpr std::size_t key_name_max_chars = 64;
inline constexpr std::size_t machine_max_chars = 128;
inline constexpr std::size_t user_max_chars = 128;

struct PairRequest {
  std::string proof;     // 64 lower-case hex digits
  std::string nonce;     // canonical base64url of 32 bytes
  std::string key_name;  // label texts
  std::string machine;
  std::string user;
};

// A JSON object with exactly the keys proof, nonce, keyName, machine and user, all strings that keep their
// rules; none for anything else. A refused body is never a wrong attempt at the code.
std::optional<PairRequest> parse_pair_request(const json::Value& body);

}  // namespace kd::manager
