// Supervisor::reload_folder_version: the published block of a status follows the project's version record.
#include "versions/record_writers.hpp"
#include "supervisor/supervisor.hpp"

namespace kd::manager {

void Supervisor::reload_folder_version(std::string_view uuid) {
  std::optional<PublishInfo> info = publish_info_for_status(state_dir(uuid));
  {
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(std::string(uuid));
    if (it == projects_.end() || it->second.status.published == info) return;
  }
  update_status(uuid, [&](ProjectEntry& entry) { entry.status.published = info; });
}

}  // namespace kd::manager
