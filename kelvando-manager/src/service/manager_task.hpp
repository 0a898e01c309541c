// The manager main task: the running Manager's start-up in its fixed order, the wait, and the shut-down.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "base/options.hpp"
#include "runtime/runtime_contract.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kd::manager {

class AsyncRuntime;

inline constexpr std::string_view service_target = "kelvando_manager::service";
inline constexpr std::chrono::seconds backup_scheduler_stop_limit{35};
inline constexpr std::chrono::seconds project_tasks_stop_limit{35};
inline constexpr std::chrono::seconds control_connections_close_limit{5};

struct ManagerTaskInputs {
  std::filesystem::path data_dir;
  std::string pipe;
  std::filesystem::path runtime;
  ManagerOptions options;
  bool console = false;
  std::optional<OpenFileLimit> runtime_open_files;  // the limit of open descriptors the Runtimes get
};

// Runs until shut-down is complete. The caller's thread drives this task; everything it spawns runs on
// the runtime's workers and file work on its blocking pool.
awaitable<Result<void, ErrorText>> run_manager_task(ManagerTaskInputs inputs, WatchReceiver stop, AsyncRuntime& runtime);

}  // namespace kd::manager
