// Fixed pairing inputs and the proofs that `openssl dgst -sha256 -hmac CODE` gives for them, shared by the
// pairing tests; also random sources that tests hand in.
#pragma once

#include "publish/keys/pairing_random.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kd::manager::testing {

inline constexpr std::string_view code = "7K3M9QX2WD4P";
// sha256sum of the text "test certificate"
inline constexpr std::string_view fingerprint = "86ad9afb262bca8c5658105977d9035fd7371a429ea73c36f756e84770dc4356";
// The bytes 0 to 31 in unpadded base64url.
inline constexpr std::string_view nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr std::string_view key_id = "0123456789abcdef";
inline constexpr std::string_view server_id = "00112233445566778899aabbccddeeff";

// printf '%s' "kd-pair-client-v01|$FP|$NONCE" | openssl dgst -sha256 -hmac "$CODE"
inline constexpr std::string_view client_proof = "290dce2186f8655a6bfb656cb4610f3d6b1f47afb89e8ef5e306b136a4175956";
// printf '%s' "kd-pair-server-proof-v001|$FP|$NONCE|$KEY_ID|$SERVER_ID" | openssl dgst -sha256 -hmac "$CODE"
inline constexpr std::string_view server_proof = "cd31f56bc4f90ea21f68616b91e4cae2cd6094036750038784edd18d88cfc439";

// A source that fails as a broken generator would.
inline Result<void, ErrorText> failing_random(std::span<std::uint8_t>) { return ErrorText::of("no entropy"); }

// A source that hands out 0, 1, 2, ... across calls.
struct CountingRandom {
  std::uint8_t next = 0;
  Result<void, ErrorText> operator()(std::span<std::uint8_t> out) {
    for (auto& b : out) b = next++;
    return {};
  }
};

}  // namespace kd::manager::testing
