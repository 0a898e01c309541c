// The port check of a start, made together with taking the ports, so that two starts cannot both pass it.
#pragma once

#include "supervisor/project_check.hpp"
#include "supervisor/project_lookup.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kd::manager {

class Supervisor;

// The project's own web ports: its HTTP port, then its HTTPS port when HTTPS is active.
std::vector<std::uint16_t> publish_reserved_ports(const CheckedProject& checked);

// In one section under the project-map lock: looks for another active project (starting, running,
// stopping or restarting) that shows one of the checked project's ports, and when there is none writes
// the checked name, ports, URL and flags into this project's entry, which is starting and so holds the
// ports from then on against every later start. The new status is broadcast after the lock is released.
// Returns the conflict, or none when the ports are now this project's. A project gone from the map: none.
std::optional<PortConflict> reserve_project_ports(Supervisor& supervisor, std::string_view key,
                                                  const CheckedProject& checked);

// "Port {} is already used by running project \"{}\"".
std::string port_conflict_text(const PortConflict& conflict);

}  // namespace kd::manager
