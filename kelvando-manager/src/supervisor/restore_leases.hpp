// The restore leases of the Supervisor: which projects a client is restoring, and over which connection.
#pragma once

#include "base/control_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view backups_target = "kelvando_manager::backups";

struct RestoreLease {
  std::string token;  // 64 lower-case hex digits
  std::int64_t started_ms = 0;
  std::uint64_t connection_id = 0;  // the control connection that took the lease
  bool reported = false;
};

class RestoreLeases {
 public:
  // busy "A restore of this project is running" while the project holds a lease.
  Result<void, ControlError> ensure_none(std::string_view uuid) const;
  // False when the project holds a lease already.
  bool insert(std::string uuid, RestoreLease lease);
  // Removes the leases the connection took, each with the event "Restore ended (the client disconnected)".
  void end_of_connection(std::uint64_t connection_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RestoreLease, std::less<>> leases_;
};

}  // namespace kd::manager
