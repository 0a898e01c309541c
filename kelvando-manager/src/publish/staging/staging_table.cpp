// The staging table: lookups, removals, the stale and orphan sweeps, the JSON view and the expiry pass.
#include "publish/staging/staging_table.hpp"

#include "kd/directory.hpp"
#include "publish/base/audit_log.hpp"
#include "kd/log.hpp"
#include "publish/staging/staging_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

namespace kd::manager {

namespace {

// Keeps the table of staging sessions and the folders on disk in step. Removals by id go through
// one function that refuses a staging being applied, takes the others out under the table lock and
// leaves the folder deletion to a background thread. Bulk removals and the expiry pass first
// collect ids, then remove them one by one. Two sweeps work from the disk side and delete folders
// that no staging in the table owns.
constexpr std::int64_t orphan_age_ms = 600000;

std::unordered_map<std::string, std::size_t> index_of(const PublishRequest& request) {
  std::unordered_map<std::string, std::size_t> index;
  // emplace keeps the first position if a path occurs twice.
  for (std::size_t i = 0; i < request.manifest.size(); ++i) index.emplace(request.manifest[i].path, i);
  return index;
}

// The ids of the stagings in the table that match.
template <class Pred>
std::vector<std::string> ids_where(StagingTable& table, Pred pred) {
  // Ids are copied out because the removals lock the table again, and its mutex is not recursive.
  // For the same reason pred must not call with_map; taking a staging's own lock inside it follows
  // the lock order.
  return table.with_map([&](StagingTable::Map& map) {
    std::vector<std::string> ids;
    for (auto& [id, staging] : map)
      if (pred(*staging)) ids.push_back(id);
    return ids;
  });
}

std::set<std::string> ids_in(StagingTable& table) {
  auto ids = ids_where(table, [](Staging&) { return true; });
  return {ids.begin(), ids.end()};
}

}  // namespace

// The index is built from the member request_, not from the moved-from parameter, which relies on
// request_ being declared before index_. Activity starts at the creation time, so a staging never
// used expires an hour after it was created.
Staging::Staging(const asio::any_io_executor& executor, StagingIdentity identity, PublishRequest request, FolderScan scan)
    : id_(std::move(identity)),
      request_(std::move(request)),
      index_(index_of(request_)),
      last_activity_ms_(id_.created_ms),
      hold_(executor) {
  data_.scan = std::move(scan);
}

std::optional<std::size_t> Staging::entry_index(const std::string& path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<Staging>, ApiError> find_staging(StagingTable& table, std::string_view key_id,
                                                       std::string_view staging_id) {
  auto found = table.with_map([&](StagingTable::Map& map) -> std::shared_ptr<Staging> {
    auto it = map.find(std::string(staging_id));
    return it == map.end() ? nullptr : it->second;
  });
  if (!found || found->key_id() != key_id) return ApiError::of("staging_not_found");
  // Touching needs no lock: the time is atomic, and the shared pointer keeps the staging alive
  // even if it leaves the table meanwhile.
  found->touch(now_unix_ms());
  return found;
}

std::shared_ptr<Staging> find_project_staging(StagingTable& table, std::string_view project) {
  return table.with_map([&](StagingTable::Map& map) -> std::shared_ptr<Staging> {
    // The first match in id order is returned.
    for (auto& [id, staging] : map)
      if (staging->project() == project) return staging;
    return nullptr;
  });
}

namespace {

enum class Removal { removed, absent, applying };

Removal take_out_staging(StagingTable& table, std::string_view staging_id) {
  std::shared_ptr<Staging> removed;
  Removal outcome = table.with_map([&](StagingTable::Map& map) {
    auto it = map.find(std::string(staging_id));
    if (it == map.end()) return Removal::absent;
    // State is read and the entry erased under one hold of the table lock, so of two concurrent
    // removals just one gets the staging.
    if (it->second->state() == StagingState::applying) return Removal::applying;
    removed = std::move(it->second);
    map.erase(it);
    return Removal::removed;
  });
  // Started after the table lock is released; the local pointer still holds the folder path.
  if (removed) remove_folder_in_background(removed->folder());
  return outcome;
}

}  // namespace

bool remove_staging(StagingTable& table, std::string_view staging_id) {
  return take_out_staging(table, staging_id) != Removal::applying;
}

Result<void, ApiError> cancel_staging(StagingTable& table, std::string_view key_id, std::string_view staging_id) {
  // Ownership is checked here, since remove_staging looks at the id alone.
  KD_CHECK(find_staging(table, key_id, staging_id));
  if (!remove_staging(table, staging_id)) return ApiError::of("staging_busy");
  return {};
}

void remove_project_stagings(StagingTable& table, std::string_view project) {
  for (const auto& id : ids_where(table, [&](Staging& s) { return s.project() == project; })) (void)remove_staging(table, id);
}

void remove_key_stagings(StagingTable& table, std::string_view key_id) {
  for (const auto& id : ids_where(table, [&](Staging& s) { return s.key_id() == key_id; })) (void)remove_staging(table, id);
}

void remove_stale_staging_folders(StagingTable& table) {
  // The map is settled under the lock first; the slow folder deletions follow without it, so
  // lookups are not held up by the disk.
  std::set<std::string> remaining = table.with_map([](StagingTable::Map& map) {
    std::set<std::string> kept;
    for (auto it = map.begin(); it != map.end();) {
      if (it->second->state() == StagingState::applying) {
        kept.insert(it->first);
        ++it;
      } else {
        it = map.erase(it);
      }
    }
    return kept;
  });
  if (remaining.empty()) {
    (void)remove_folder_tree(table.root);
    return;
  }
  auto root = Directory::open(table.root);
  if (!root) return;
  auto names = root->list();
  if (!names) return;
  for (const std::string& name : *names)
    if (!remaining.count(name)) (void)root->remove_tree(name);
}

void sweep_orphan_staging_folders(StagingTable& table, std::int64_t now_ms) {
  std::set<std::string> ids = ids_in(table);
  auto root = Directory::open(table.root);
  if (!root) return;
  auto names = root->list();
  if (!names) return;
  for (const std::string& name : *names) {
    // A staging opened after the ids were taken is missing from the set; the age test below spares
    // its folder while it is recent.
    if (ids.count(name)) continue;
    struct stat st {};
    if (::fstatat(root->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Whole milliseconds: 5 s and 250000000 ns give 5250, so that entry is removed from now_ms
    // 605250 on.
    std::int64_t written_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (written_ms <= now_ms - orphan_age_ms) (void)root->remove_tree(name);
  }
}

nlohmann::json staging_json(Staging& staging, std::string_view viewing_key_id) {
  if (staging.key_id() != viewing_key_id) return nlohmann::json{{"keyName", staging.key_name()}};
  // An applying staging also shows as committed.
  bool committed = staging.state() != StagingState::open;
  return nlohmann::json{
      {"committed", committed},
      {"createdAt", format_ms_rfc3339(staging.created_ms())},
      {"expiresAt", format_ms_rfc3339(staging.last_activity_ms() + staging_expiry_ms)},
      {"key", {{"keyId", staging.key_id()}, {"keyName", staging.key_name()}}},
      {"stagingId", staging.staging_id()},
  };
}

void expire_idle_stagings(StagingTable& table, AuditLog& audit_log, std::int64_t now_ms) {
  auto expired = ids_where(table, [&](Staging& s) { return now_ms >= s.last_activity_ms() + staging_expiry_ms; });
  for (const std::string& id : expired) {
    // The state may have changed since the ids were listed. One now applying is kept, and one
    // already gone is not logged, so the audit log names just what this pass removed.
    if (take_out_staging(table, id) != Removal::removed) continue;
    audit_log.append(nlohmann::json{{"event", "stagingExpired"}, {"stagingId", id}});
  }
}

}  // namespace kd::manager
