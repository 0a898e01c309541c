// The command dispatcher: the one reply to every request that the connection does not answer itself.
#pragma once

#include "control/control_context.hpp"
#include "kd/async.hpp"
#include "kd/control/command.hpp"
#include "kd/control/control_reply.hpp"
#include "kd/win/pipe_client.hpp"

#include <cstdint>

namespace kd::manager {

// Never fails as a whole: every failure is an error reply for the request's id.
awaitable<kd::control::ControlReply> dispatch_control_command(ControlContext& context, const kd::win::PipeClient& client,
                                                              std::uint64_t request_id, std::uint64_t connection_id,
                                                              kd::control::Command command);

}  // namespace kd::manager
