// The console command: the Manager in this terminal until Ctrl+C.
#pragma once

#include "base/options.hpp"

namespace kd::manager {

// 0 after a clean shut-down, 1 when the run body failed ("error: {}" on standard error).
int console_command(const ManagerOptions& options);

}  // namespace kd::manager
