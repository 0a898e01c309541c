// The process group that a Runtime leads: killing it whole, and counting who is left in it.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kd::manager {

// Sends SIGKILL to every process of the group. Only while its leader is unreaped is the group's id sure to
// be this group's; callers kill before they reap.
void kill_process_group(pid_t group);

// The processes of the group that still run (zombies not counted), read from /proc.
std::size_t count_live_group_members(pid_t group);

}  // namespace kd::manager
