// Running the Manager in a console.
#include "service/console_command.hpp"

#include "kd/log.hpp"
#include "service/manager_task.hpp"
#include "service/run_body.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kd::manager {

int console_command(const ManagerOptions& options) {
  // The sender is kept for the whole run and never set: in a console only Ctrl+C or SIGTERM stops.
  auto [stop_sender, stop_receiver] = make_watch(false);
  auto result = run_manager(options, std::move(stop_receiver), true);
  if (!result) {
    std::string line = fmt::format("error: {}\n", result.error().text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    kd::log::error(service_target, result.error().text());
    return 1;
  }
  return 0;
}

}  // namespace kd::manager
