// ensure_project_not_busy: restore leases first, then the running backups.
#include "publish/jobs/project_busy.hpp"

#include "supervisor/supervisor.hpp"

namespace kd::manager {

Result<void, ApiError> ensure_project_not_busy(Supervisor& supervisor, std::string_view uuid) {
  if (!supervisor.restore_leases().ensure_none(uuid) || supervisor.running_backups().contains(uuid))
    return ApiError::of("project_busy");
  return {};
}

}  // namespace kd::manager
