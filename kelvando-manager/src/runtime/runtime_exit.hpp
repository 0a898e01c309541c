// What a Runtime's exit means: the text users see and what the project does next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kd::manager {

// How a Runtime process ended: its exit code, or none when waiting for it failed.
struct ChildExit {
  std::optional<std::int32_t> code;
};

// "Stopped" for 0, "Internal error" for 1, ...; "Kelvando Runtime exited with code {}" (signed) for any other
// code; "Kelvando Runtime terminated unexpectedly" without a code.
std::string runtime_exit_message(std::optional<std::int32_t> code);

enum class ExitNext {
  stopped,  // code 0: the project is stopped
  failed,   // codes 2, 10, 11, 12: error state, no restart
  restart,  // everything else, also no code: restart with back-off (IDE runs go to the error state instead)
};
ExitNext runtime_exit_next(std::optional<std::int32_t> code);

}  // namespace kd::manager
