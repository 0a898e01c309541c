// Checking and ending restore leases.
#include "supervisor/restore_leases.hpp"

#include "kd/log.hpp"

namespace kd::manager {

namespace {
constexpr std::string_view restore_running = "A restore of this project is running";
}  // namespace

Result<void, ControlError> RestoreLeases::ensure_none(std::string_view uuid) const {
  std::lock_guard guard(mutex_);
  if (leases_.find(uuid) != leases_.end()) return control_error(ErrorCode::busy, std::string(restore_running));
  return {};
}

bool RestoreLeases::insert(std::string uuid, RestoreLease lease) {
  std::lock_guard guard(mutex_);
  return leases_.try_emplace(std::move(uuid), std::move(lease)).second;
}

void RestoreLeases::end_of_connection(std::uint64_t connection_id) {
  std::lock_guard guard(mutex_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (it->second.connection_id != connection_id) {
      ++it;
      continue;
    }
    kd::log::info(backups_target, "Restore ended (the client disconnected)", {kd::log::display("project", it->first)});
    it = leases_.erase(it);
  }
}

}  // namespace kd::manager
