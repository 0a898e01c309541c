// The security text of the control socket: network users denied; root, administrators and the owner full
// access; the operators group read and write when it exists.
#pragma once

#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view operators_group_name = "kelvando-operators";

// Never fails: a group that cannot be looked up is logged as a warning and left out; a group that does not
// exist yet is left out silently (the socket then belongs to the Manager's own group).
std::string control_pipe_sddl();

}  // namespace kd::manager
