// Helpers of the publish tests: key records with known secrets, and keys.json texts.
#pragma once

#include "publish/keys/key_record.hpp"
#include "versions/folder_build.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kd::manager::testing {

// A key whose secret the test knows: the record and its Authorization value.
struct TestKey {
  KeyRecord record;
  std::string secret;
  std::string authorization() const { return "KdKey " + record.key_id + ":" + secret; }
};

// 43 base64url characters that encode 32 bytes (the last one has its two low bits clear).
inline std::string random_secret() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[43];
  RAND_bytes(bytes, sizeof bytes);
  std::string s;
  for (unsigned char b : bytes) s.push_back(alphabet[b % 64]);
  s.back() = "AEIMQUYcgkosw048"[bytes[0] % 16];
  return s;
}

inline TestKey make_key(std::string key_id, std::string name = "Test IDE", std::vector<std::string> scopes = {"publish"}) {
  TestKey k;
  k.secret = random_secret();
  k.record.key_id = std::move(key_id);
  k.record.key_name = std::move(name);
  k.record.machine = "workstation";
  k.record.user = "engineer";
  k.record.scopes = std::move(scopes);
  k.record.secret_sha256 = sha256_hex(k.secret);
  k.record.created_ms = 1700000000000;
  return k;
}

inline nlohmann::json key_json(const KeyRecord& k) {
  return nlohmann::ordered_json{{"keyId", k.key_id},   {"keyName", k.key_name},   {"machine", k.machine},
                                {"user", k.user},      {"scopes", k.scopes},      {"secretSha256", k.secret_sha256},
                                {"createdMs", k.created_ms},
                                {"lastUsedMs", k.last_used_ms ? nlohmann::json(*k.last_used_ms) : nlohmann::json(nullptr)},
                                {"revokedMs", k.revoked_ms ? nlohmann::json(*k.revoked_ms) : nlohmann::json(nullptr)}};
}

inline std::string keys_json_text(const std::vector<KeyRecord>& keys) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& k : keys) list.push_back(key_json(k));
  return nlohmann::json{{"version", 1}, {"keys", list}}.dump();
}

}  // namespace kd::manager::testing
