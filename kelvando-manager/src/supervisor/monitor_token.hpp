// The IDE monitor token of a run and the check of the proof by which a Runtime shows that a monitor
// endpoint is its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// Both sides hold this 18-character label; it starts the proof message.
inline constexpr std::string_view monitor_proof_label = "kelvando-monitor-1";
static_assert(monitor_proof_label.size() == 18);

// 32 bytes of the system random source as 64 lower-case hex digits; none when the source fails.
std::optional<std::string> make_monitor_token();

// The proof for a port: lower-case hex HMAC-SHA-256 of label, 0x00, the port in decimal, keyed with the
// token's 32 bytes. None when the token is not 64 hex digits.
std::optional<std::string> monitor_proof(std::string_view token, std::uint16_t port);

// Compares the proof in constant time; the decoded token bytes are wiped.
bool verify_monitor_proof(std::string_view token, std::uint16_t port, std::string_view proof);

}  // namespace kd::manager
