// Rebuilding the backup block of a project's status.
#include "backups/backup_status_refresh.hpp"

#include "backups/schedule_status.hpp"

namespace kd::manager {

void refresh_backup_status(Supervisor& supervisor, std::string_view uuid) {
  // The zone is found before the project map is locked; the block is built from the schedule the entry holds
  // at the moment of the update, so that a refresh never puts back an older schedule's block.
  const LocalZone zone = LocalZone::machine();
  const bool running = supervisor.running_backups().contains(uuid);
  supervisor.update_status(uuid, [&](ProjectEntry& e) {
    e.status.backup = backup_status_block(e.registered.backup, running, zone);
  });
}

}  // namespace kd::manager
