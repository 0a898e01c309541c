// The error a project shows while its folder holds a partly applied version: a publish whose undo failed,
// kept in its apply folder until the next apply of the project or the next start of the Manager undoes it.
#pragma once

#include <string_view>

namespace kd::manager {

class Supervisor;

inline constexpr std::string_view partly_applied_message =
    "The project folder holds a partly applied version: a publish failed and the previous version could not be "
    "put back; the next publish or the next start of the Manager tries again (see the Manager log)";

// A project that is not active shows the error state with the message; an active one is left as it is.
void mark_partly_applied(Supervisor& supervisor, std::string_view uuid);
// The error of mark_partly_applied, and only that one, gives way to the stopped state.
void clear_partly_applied(Supervisor& supervisor, std::string_view uuid);

}  // namespace kd::manager
