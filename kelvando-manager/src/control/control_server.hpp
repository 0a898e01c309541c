// The control socket server: the accept loop with its limit of open connections.
#pragma once

#include "async/watch_flag.hpp"
#include "control/control_context.hpp"
#include "kd/async.hpp"
#include "kd/win/pipe_instance.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace kd::manager {

inline constexpr std::size_t max_control_connections = 32;
inline constexpr std::chrono::seconds accept_retry_pause{1};

// Serves the socket of `first_instance` (which keeps the single-Manager lock for as long as it lives) until
// the shut-down signal changes. Open connections are neither awaited nor ended by the loop's end.
awaitable<void> control_accept_loop(kd::win::PipeInstance first_instance, std::string pipe_name, ControlContext context,
                                    WatchReceiver shutdown);

}  // namespace kd::manager
