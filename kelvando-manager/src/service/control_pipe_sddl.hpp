// The security text of the control socket: network users denied; root, administrators and the owner full
// access; the operators group read and write when it exists.
#pragma once

#include <string>

namespace kd::manager {

// Never fails: a group that cannot be looked up is logged as a warning and left out; a group that does not
// exist yet is left out silently (the socket then belongs to root's group).
std::string control_pipe_sddl();

}  // namespace kd::manager
