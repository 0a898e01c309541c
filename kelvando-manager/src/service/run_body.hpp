// The run body shared by the console and the service: data folder, manager.log, async runtime, main task.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/result.hpp"
#include "base/options.hpp"

#include <string_view>

namespace kd::manager {

inline constexpr std::string_view default_pipe_name = "\\\\.\\pipe\\kelvando-manager";

// Returns after the manager main task has ended and the runtime has been shut down. In console mode every
// log line also goes to standard error.
Result<void, ErrorText> run_manager(const ManagerOptions& options, WatchReceiver stop, bool console);

}  // namespace kd::manager
