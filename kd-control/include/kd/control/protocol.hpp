// The version of the control line protocol.
#pragma once

#include <cstdint>

namespace kd::control {

// The only protocol version: the `v` of every request this Manager serves and of every line it writes.
inline constexpr std::uint32_t protocol_version = 1;

}  // namespace kd::control
