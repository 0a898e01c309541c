// The port check and reservation of a start.
#include "supervisor/port_reservations.hpp"

#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

namespace kd::manager {

namespace {

}  // namespace

// Claims web ports for a starting project by writing them into its status. reserve_project_ports
// compares the ports listed here with the statuses of the other active projects and, in the same
// callback, stores the checked values, so the statuses themselves are the reservations.
std::vector<std::uint16_t> publish_reserved_ports(const CheckedProject& checked) {
  std::vector<std::uint16_t> ports{checked.http_port};
  if (checked.https) ports.push_back(checked.https_port);
  return ports;
}

std::optional<PortConflict> reserve_project_ports(Supervisor& supervisor, std::string_view key,
                                                  const CheckedProject& checked) {
  const std::vector<std::uint16_t> ports = publish_reserved_ports(checked);
  ProjectStatus copy;
  auto conflict = supervisor.with_entry_among_all(
      key, [&](ProjectEntry& self, const Supervisor::ProjectMap& projects) -> std::optional<PortConflict> {
        for (const auto& [id, entry] : projects) {
          // The project's own entry is passed over, as it would conflict with itself.
          if (id == key || !is_active(entry.status.state)) continue;
          for (std::uint16_t port : ports) {
            // Both ports of the other project are compared with each port, so an HTTP port 8443
            // here conflicts with an HTTPS port 8443 there.
            if (entry.status.http_port == port || entry.status.https_port == port)
              return PortConflict{entry.status.name, port};
          }
        }
        apply_project_info(self.status, checked);
        copy = self.status;
        return std::nullopt;
      });
  // The outer optional is empty when the project is gone; the inner one holds a conflict.
  if (!conflict) return std::nullopt;
  if (*conflict) return std::move(*conflict);
  supervisor.broadcast(std::move(copy));
  return std::nullopt;
}

std::string port_conflict_text(const PortConflict& conflict) {
  return fmt::format("Port {} is already used by running project \"{}\"", conflict.port, conflict.name);
}

}  // namespace kd::manager
