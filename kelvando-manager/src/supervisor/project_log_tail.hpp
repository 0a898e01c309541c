// The last lines of a project's runtime.log (and of its newest older file), for the logs command and IDEs.
#pragma once

#include "base/control_error.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

class Supervisor;

// The most lines a tail gives, whatever is asked.
inline constexpr std::uint32_t max_log_tail_lines = 2000;

// Resolves the project and reads on the Supervisor's blocking pool; the lines come oldest first, without
// line ends.
awaitable<Result<std::vector<std::string>, ControlError>> read_runtime_log_tail(Supervisor& supervisor,
                                                                                std::string_view project,
                                                                                std::uint32_t lines);

}  // namespace kd::manager
