// The task that saves a project's last good copy and reports the result.
#include "supervisor/last_good_task.hpp"

#include "kd/log.hpp"
#include "kd/time_text.hpp"
#include "versions/last_good_copy.hpp"
#include "supervisor/supervisor.hpp"

#include <exception>

namespace kd::manager {

// Decides whether a started build becomes the project's last good copy, and saves it in the
// background. start_last_good_save puts the key into the Supervisor's set and spawns
// save_last_good_task, which copies on the blocking pool, takes the key out and reports. The set
// therefore holds a project's key exactly while its save is under way, which keeps a second save
// from starting.
bool should_take_last_good_copy(RunFrom run_from, const std::optional<std::string>& reported,
                                const std::optional<LastGoodInfo>& last_good,
                                const std::optional<VersionRecord>& record) {
  if (run_from == RunFrom::last_good) return false;
  if (!reported) return false;
  if (last_good && last_good->sha256 == *reported) return false;
  if (record && record->kind == PublishKind::publish && record->kdp_sha256 == *reported && last_good) return false;
  return true;
}

awaitable<void> save_last_good_task(std::shared_ptr<Supervisor> supervisor, asio::thread_pool& pool, std::string key,
                                    std::filesystem::path folder, std::string name, std::string kdp_sha256) {
  const ProjectStateDir state_dir = supervisor->state_dir(key);
  std::optional<std::uint64_t> seq;
  // Without a version record the sequence stays empty and the copy is still made.
  if (auto record = read_version_record_locked(state_dir)) seq = record->content_sequence();

  // The lambda refers to the coroutine's parameters, which are taken by value and so live until
  // the copy has ended.
  auto outcome = co_await run_blocking(
      pool, [&] { return snapshot_last_good(folder, name, kdp_sha256, seq, state_dir, unix_millis_now()); });
  // Taken out before the result is looked at, so a failed save frees the key too; otherwise later
  // saves of this project would be refused.
  supervisor->last_good_saves().erase(key);

  if (!outcome) {
    kd::log::warn(supervisor_target, "Cannot save the last good version", {kd::log::display("project", key)});
    co_return;
  }
  if (!*outcome) {
    kd::log::warn(supervisor_target, "Cannot save the last good version: " + outcome->error().text(),
                  {kd::log::display("project", key)});
    co_return;
  }
  // The outer layer is the blocking job, the inner one the snapshot's own result; both were
  // checked above.
  const LastGoodInfo info = **outcome;
  kd::log::info(supervisor_target, "Saved the last good version",
                {kd::log::display("project", key), kd::log::display("version", info.sha256.substr(0, 8))});
  supervisor->update_status(key, [&](ProjectEntry& entry) { entry.status.last_good = info; });
}

bool start_last_good_save(const std::shared_ptr<Supervisor>& supervisor, asio::thread_pool& pool, const std::string& key,
                          std::filesystem::path folder, std::string name, std::string kdp_sha256) {
  if (!supervisor->last_good_saves().insert(key)) return false;
  // The task's shared pointer keeps the Supervisor alive, but the pool is held by reference and
  // must outlive the task.
  asio::co_spawn(supervisor->executor(),
                 save_last_good_task(supervisor, pool, key, std::move(folder), std::move(name), std::move(kdp_sha256)),
                 asio::detached);
  return true;
}

}  // namespace kd::manager
