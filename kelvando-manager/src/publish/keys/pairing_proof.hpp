// The two pairing proofs: HMAC-SHA-256 keyed by the pairing code over the certificate fingerprint and the
// IDE's nonce, the client's to show it knows the code and the server's to show it showed the code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// Both sides hold these labels; they keep the two proofs apart from each other and from other uses of a
// code. Fixed for this version of the pairing exchange.
inline constexpr std::string_view pairing_client_label = "kd-pair-client-v01";
inline constexpr std::string_view pairing_server_label = "kd-pair-server-proof-v001";
static_assert(pairing_client_label.size() == 18);
static_assert(pairing_server_label.size() == 25);

inline constexpr std::size_t certificate_fingerprint_digits = 64;
inline constexpr std::size_t pairing_proof_digits = 64;
// 32 bytes in unpadded base64url.
inline constexpr std::size_t base64url_32_length = 43;
inline constexpr std::size_t key_id_digits = 16;
inline constexpr std::size_t server_id_digits = 32;
// label|fingerprint|nonce
inline constexpr std::size_t client_message_length = 127;
// label|fingerprint|nonce|keyId|serverId
inline constexpr std::size_t server_message_length = 184;

// The URL-safe base64 digits in value order.
inline constexpr std::string_view base64url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Exactly `count` characters, each 0-9 or a-f.
bool is_lower_hex_digits(std::string_view text, std::size_t count);

// The canonical unpadded base64url form of 32 bytes: 43 characters of A-Z a-z 0-9 '-' '_' whose last one
// carries no spare bits (one of "AEIMQUYcgkosw048").
bool is_base64url_32(std::string_view text);

// The client's message; none unless the fingerprint is 64 lower-case hex digits and the nonce is canonical.
std::optional<std::string> format_pair_message(std::string_view fingerprint, std::string_view nonce);

// The server's message; none unless, beyond the client message's rule, the keyId is 16 and the serverId
// 32 lower-case hex digits.
std::optional<std::string> format_server_proof_message(std::string_view fingerprint, std::string_view nonce,
                                                       std::string_view key_id, std::string_view server_id);

// HMAC-SHA-256 of the message keyed by the normalised code's 12 ASCII characters, as 64 lower-case hex
// digits; none when the code does not normalise. The key copy is wiped.
std::optional<std::string> pairing_hmac_hex(std::string_view code, std::string_view message);

// Lengths first, then every byte without stopping at the first difference.
bool proofs_match(std::string_view expected, std::string_view given);

}  // namespace kd::manager
