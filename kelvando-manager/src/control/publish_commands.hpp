// The publish commands of the control socket: publishStatus, publishEnable, publishPairingCode,
// publishCancelPairing, publishRevokeKey and publishAllow.
#pragma once

#include "control/control_context.hpp"
#include "kd/async.hpp"
#include "kd/control/command.hpp"
#include "kd/control/control_reply.hpp"
#include "kd/win/pipe_client.hpp"

#include <cstdint>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view publishing_not_available = "Publishing is not available (see the Manager log)";
inline constexpr std::string_view only_administrators = "Only administrators can change publishing (run as administrator)";

// The reply to a publish command: the five that change publishing refuse untrusted callers first
// (access_denied), then every one needs the publish service (internal when it did not start).
awaitable<kd::control::ControlReply> publish_command_reply(ControlContext& context, const kd::win::PipeClient& client,
                                                           std::uint64_t id, kd::control::Command& command);

}  // namespace kd::manager
