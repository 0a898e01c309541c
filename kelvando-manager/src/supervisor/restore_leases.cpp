// Granting, checking and ending restore leases.
#include "supervisor/restore_leases.hpp"

#include "kd/log.hpp"

namespace kd::manager {

namespace {
bool same_token(const LeaseToken& held, const LeaseToken& given) {
  return held.text.equals(given.text.view());  // constant time for texts of one length
}
}  // namespace

Result<void, ControlError> RestoreLeases::ensure_none(std::string_view uuid) const {
  std::lock_guard guard(mutex_);
  if (leases_.find(uuid) != leases_.end()) return control_error(ErrorCode::busy, std::string(restore_running_text));
  return {};
}

Result<void, ControlError> RestoreLeases::unless_leased(std::string_view uuid,
                                                        const std::function<Result<void, ControlError>()>& step) {
  std::lock_guard guard(mutex_);
  if (leases_.find(uuid) != leases_.end()) return control_error(ErrorCode::busy, std::string(restore_running_text));
  // The lock is still held, so no lease can begin before the step has returned. The step must not
  // call back into this class, as the mutex is not recursive.
  return step();
}

Result<void, ControlError> RestoreLeases::begin(std::string uuid, RestoreLease lease, const ProjectKeySet& running_backups) {
  std::lock_guard guard(mutex_);
  if (leases_.find(uuid) != leases_.end())
    return control_error(ErrorCode::busy, "A restore of this project is already running");
  // Checked with the lease map locked and followed by the insertion in the same section, so a step
  // under unless_leased() runs either wholly before this or finds the lease.
  if (running_backups.contains(uuid))
    return control_error(ErrorCode::busy, "A scheduled backup of this project is running; try again when it has finished");
  leases_.emplace(std::move(uuid), std::move(lease));
  return {};
}

Result<void, ControlError> RestoreLeases::end(std::string_view uuid, const LeaseToken& token) {
  {
    std::lock_guard guard(mutex_);
    auto it = leases_.find(uuid);
    // A missing lease and a wrong token get the same answer, so the caller does not learn which it
    // was.
    if (it == leases_.end() || !same_token(it->second.token, token))
      return control_error(ErrorCode::invalid, "No such restore");
    leases_.erase(it);
  }
  kd::log::info(backups_target, "Restore ended", {kd::log::display("project", std::string(uuid))});
  return {};
}

Result<std::int64_t, ControlError> RestoreLeases::reportable_start(std::string_view uuid, const LeaseToken& token) const {
  std::lock_guard guard(mutex_);
  auto it = leases_.find(uuid);
  if (it == leases_.end() || !same_token(it->second.token, token))
    return control_error(ErrorCode::invalid, "No restore of this project was started through the Manager");
  // Checked after the token, so only the lease's holder learns this. Nothing is marked here: until
  // mark_reported() is called, the start can be asked for again.
  if (it->second.reported) return control_error(ErrorCode::invalid, "This restore was already reported");
  return it->second.started_s;
}

void RestoreLeases::mark_reported(std::string_view uuid) {
  std::lock_guard guard(mutex_);
  if (auto it = leases_.find(uuid); it != leases_.end()) it->second.reported = true;
}

// A copy taken at one moment; leases may begin or end as soon as the lock is released.
std::set<std::string> RestoreLeases::leased_projects() const {
  std::lock_guard guard(mutex_);
  std::set<std::string> ids;
  for (const auto& [uuid, lease] : leases_) ids.insert(uuid);
  return ids;
}

void RestoreLeases::end_of_connection(std::uint64_t connection_id) {
  std::lock_guard guard(mutex_);
  // The map is keyed by project, so the whole of it is searched; one connection may hold several
  // leases.
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (it->second.connection_id != connection_id) {
      ++it;
      continue;
    }
    // Logged before the erase, which destroys the key that is shown.
    kd::log::info(backups_target, "Restore ended (the client disconnected)", {kd::log::display("project", it->first)});
    it = leases_.erase(it);
  }
}

}  // namespace kd::manager
