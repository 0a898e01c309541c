// The restore leases of the Supervisor: which projects a client is restoring, and over which connection.
#pragma once

#include "base/control_error.hpp"
#include "kd/control/command.hpp"
#include "kd/result.hpp"
#include "supervisor/project_key_set.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view backups_target = "kelvando_manager::backups";
// The answer to work on a project under a restore lease, and the message of a start it held back.
inline constexpr std::string_view restore_running_text = "A restore of this project is running";

using control::LeaseToken;

struct RestoreLease {
  LeaseToken token;  // 64 lower-case hex digits; a secret that no log shows
  std::int64_t started_s = 0;  // restoreBegin, UTC seconds since the Unix epoch
  std::uint64_t connection_id = 0;  // the control connection that took the lease
  bool reported = false;
};

// The map is locked only for a lookup or an update, never across a wait. Lock order: this map, then the
// set of running backups, so that a backup and a restore of one project never both begin.
class RestoreLeases {
 public:
  // busy "A restore of this project is running" while the project holds a lease.
  Result<void, ControlError> ensure_none(std::string_view uuid) const;
  // Runs `step` while holding the map's lock, only when the project holds no lease (else the busy error of
  // ensure_none); `step` may take the running-backups set's lock but nothing else.
  Result<void, ControlError> unless_leased(std::string_view uuid, const std::function<Result<void, ControlError>()>& step);
  // Grants a lease: busy "A restore of this project is already running" when it holds one, busy "A scheduled
  // backup of this project is running; try again when it has finished" when `running_backups` holds it.
  Result<void, ControlError> begin(std::string uuid, RestoreLease lease, const ProjectKeySet& running_backups);
  // Ends the lease when the token is its own (compared in constant time), with the event "Restore ended";
  // else invalid "No such restore".
  Result<void, ControlError> end(std::string_view uuid, const LeaseToken& token);
  // The start of a lease that may be reported: invalid "No restore of this project was started through the
  // Manager" without a lease or with another token, invalid "This restore was already reported".
  Result<std::int64_t, ControlError> reportable_start(std::string_view uuid, const LeaseToken& token) const;
  // Marks the lease reported; nothing when it has ended meanwhile.
  void mark_reported(std::string_view uuid);
  // The projects that hold a lease now.
  std::set<std::string> leased_projects() const;
  // Removes the leases the connection took, each with the event "Restore ended (the client disconnected)".
  void end_of_connection(std::uint64_t connection_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RestoreLease, std::less<>> leases_;
};

}  // namespace kd::manager
