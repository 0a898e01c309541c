// One run of a project's Runtime: check, start under the contract, follow its output and commands, stop.
#pragma once

#include "kd/async.hpp"
#include "supervisor/project_command.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kd::manager {

class Supervisor;

namespace run_outcome {
// A Stop command was handled, or the Runtime exited with code 0.
struct Stopped {};
// A Restart command was handled; the Runtime has been stopped.
struct Restart {
  bool ide = false;
  std::uint64_t ide_session = 0;
};
// The project was not in the map at the start, or End was handled (the run has set the project stopped).
struct Ended {};
// The run could not start (no exit code), or the Runtime exited with 2, 10, 11 or 12, or it could not be
// stopped.
struct Failed {
  std::string message;
  std::optional<std::int32_t> exit_code;
};
// The Runtime exited in any other way: restart with back-off (an IDE run goes to the error state instead).
struct Exited {
  std::string message;
  std::optional<std::int32_t> exit_code;
  std::chrono::nanoseconds ran_for{0};
};
}  // namespace run_outcome

using RunOutcome = std::variant<run_outcome::Stopped, run_outcome::Restart, run_outcome::Ended, run_outcome::Failed,
                                run_outcome::Exited>;

// Runs the project's Runtime once, reading the project's commands from `commands` while it runs.
awaitable<RunOutcome> run_runtime_once(std::shared_ptr<Supervisor> supervisor, std::string key,
                                       CommandChannel& commands, bool ide, std::uint64_t ide_session = 0);

inline constexpr std::string_view last_good_missing_text =
    "The last good version is missing; use Apply to run the project folder";

}  // namespace kd::manager
