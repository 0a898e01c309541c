// The quick reading of the most frequent request lines: the envelope alone, written compactly.
#pragma once

#include "kd/control/request.hpp"

#include <optional>
#include <string_view>

namespace kd::control::detail {

// The command of a tag that takes no fields; none for a command that has fields.
std::optional<Command> command_without_fields(CommandTag tag);

// The request of a line that is exactly its three members `v`, `id` and `cmd`, in any order, with no white
// space: unsigned whole numbers in their plain form within their range, and the name of a command without
// fields. None for every other line, which the full parser reads; for a line it takes, the full parser reads
// the same request.
std::optional<Request> read_envelope_request(std::string_view line);

}  // namespace kd::control::detail
