// The scheduler's passes.
#include "backups/backup_scheduler.hpp"

#include "backups/backup_run.hpp"
#include "backups/next_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kd::manager {

// Finds the projects whose backup is due and runs them in turn until the shut-down signal ends the
// loop. Each pass sleeps first, then reads the zone and the leases and has due_backups pick the
// ids through is_backup_due. The backups are awaited afterwards, working from that list of ids.
bool is_backup_due(const StoredSchedule& schedule, std::int64_t now_ms, const LocalZone& zone) {
  // A schedule without a next run, such as one with an unreadable time, is never due.
  auto next = compute_next_backup_run(schedule, zone);
  return next && *next <= now_ms;
}

std::vector<std::string> due_backups(const Supervisor& supervisor, const std::set<std::string>& leased,
                                     std::int64_t now_ms, const LocalZone& zone) {
  std::vector<std::string> due;
  supervisor.for_each_entry([&](const std::string& uuid, const ProjectEntry& entry) {
    if (leased.count(uuid) != 0 || !entry.registered.backup) return;
    if (is_backup_due(*entry.registered.backup, now_ms, zone)) due.push_back(uuid);
  });
  return due;
}

awaitable<void> backup_scheduler_loop(std::shared_ptr<Supervisor> supervisor, WatchReceiver shutdown,
                                      std::chrono::steady_clock::duration interval) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto woke = co_await (timer.async_wait(as_tuple_awaitable) || shutdown.changed());
    if (woke.index() == 1) co_return;  // the signal changed, or its sender is gone

    // Read in each pass, so a changed machine zone takes effect without a restart.
    const LocalZone zone = LocalZone::machine();
    // A lease taken later in the pass is not in this set; begin_backup_run refuses that project.
    const std::set<std::string> leased = supervisor->restore_leases().leased_projects();
    for (const std::string& uuid : due_backups(*supervisor, leased, now_unix_ms(), zone)) {
      if (shutdown.value()) co_return;
      co_await run_scheduled_backup(supervisor, uuid);
    }
  }
}

}  // namespace kd::manager
