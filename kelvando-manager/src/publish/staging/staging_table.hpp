// The staging sessions of publishing: the Staging record, the StagingTable that holds them, the lookups and
// removals, the JSON view of a staging and the expiry pass.
//
// Folder layout (the staging root is <data>/publish/staging):
//   <staging root>/<stagingId>/                 one folder per staging, named by its 32 lower-case hex id
//   <staging root>/<stagingId>/objects/<sha256> a received or copied content, named by the lower-case hex
//                                               SHA-256 of its bytes, no extension; complete and synced
//   <staging root>/<stagingId>/objects/<16 hex>.part
//                                               a content being received or copied; renamed to its sha256
//                                               when complete and checked, deleted otherwise
// Nothing else is written into a staging folder. What a successful commit verified lives in memory, in
// the Staging under its lock (StagingData): `write_list` (manifest indexes to write, in manifest order),
// `remove_list` (relative paths of folder files the new version no longer has, in byte order), `build`
// (the verified build record) and `commit_reply` (the reply the commit answered, answered again on a
// repeated commit). The apply reads them while the staging is `applying`; an entry of the write list takes
// its content from `objects/<sha256>` when the sha256 is in `uploaded`, else from the unchanged file of the
// project folder (staged_source_path in publish_needs.hpp).
#pragma once

#include "base/schedule_record.hpp"
#include "kd/async.hpp"
#include "publish/base/api_error.hpp"
#include "publish/staging/open_scan.hpp"
#include "publish/staging/publish_contract.hpp"
#include "publish/staging/publish_needs.hpp"
#include "supervisor/command_lock.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kd::manager {

class AuditLog;

inline constexpr std::string_view staging_target = "kelvando_manager::publish::staging";
inline constexpr std::int64_t staging_expiry_ms = 3600000;  // one hour without use
inline constexpr std::string_view staging_objects_folder = "objects";

enum class StagingState : std::uint8_t { open = 0, committed = 1, applying = 2 };

// The build record a commit verified.
struct VerifiedBuild {
  std::string kdp_name;
  std::string kdp_sha256;
  std::string built_at;
  std::string builder_version;
  std::uint64_t screens = 0;
};

// What the staging's plain mutex guards; held for short sections only, never across a wait or a long
// file operation.
struct StagingData {
  StagingState state = StagingState::open;
  FolderScan scan;
  UploadedSet uploaded;
  std::vector<std::size_t> write_list;
  std::vector<std::string> remove_list;
  std::optional<VerifiedBuild> build;
  std::optional<nlohmann::json> commit_reply;
};

struct StagingIdentity {
  std::string staging_id;
  std::string project;
  std::string key_id;
  std::string key_name;
  std::filesystem::path folder;
  std::int64_t created_ms = 0;
};

class Staging {
 public:
  Staging(const asio::any_io_executor& executor, StagingIdentity identity, PublishRequest request, FolderScan scan);

  const std::string& staging_id() const { return id_.staging_id; }
  const std::string& project() const { return id_.project; }
  const std::string& key_id() const { return id_.key_id; }
  const std::string& key_name() const { return id_.key_name; }
  const std::filesystem::path& folder() const { return id_.folder; }
  std::filesystem::path objects_folder() const { return id_.folder / std::string(staging_objects_folder); }
  std::int64_t created_ms() const { return id_.created_ms; }
  // The accepted publish request (manifest in request order, note, baseSeq, force); fixed at the open.
  const PublishRequest& request() const { return request_; }
  // The manifest position of a path, compared byte for byte.
  std::optional<std::size_t> entry_index(const std::string& path) const;

  std::int64_t last_activity_ms() const { return last_activity_ms_.load(std::memory_order_relaxed); }
  void touch(std::int64_t now_ms) { last_activity_ms_.store(now_ms, std::memory_order_relaxed); }

  // fn(StagingData&) under the staging's plain mutex.
  template <class Fn>
  auto with_data(Fn&& fn) {
    std::lock_guard guard(mutex_);
    return fn(data_);
  }
  StagingState state() {
    return with_data([](StagingData& d) { return d.state; });
  }

  // The asynchronous exclusive hold of the long steps on a staging (the commit verification, the apply
  // preparation): uploads record and commits start only while they hold it, awaiting it suspended. The
  // removal, the JSON view and the status views never wait for it.
  awaitable<CommandLock::Guard> hold() { return hold_.lock(); }

 private:
  const StagingIdentity id_;
  const PublishRequest request_;
  const std::unordered_map<std::string, std::size_t> index_;
  std::atomic<std::int64_t> last_activity_ms_;
  std::mutex mutex_;
  StagingData data_;
  CommandLock hold_;
};

class StagingTable {
 public:
  using Map = std::map<std::string, std::shared_ptr<Staging>>;

  // The staging root; fixed when the publish state is built.
  std::filesystem::path root;

  // fn(Map&) under the table lock; the lock is taken before a staging's lock, never while one is held.
  template <class Fn>
  auto with_map(Fn&& fn) {
    std::lock_guard guard(mutex_);
    return fn(map_);
  }

 private:
  std::mutex mutex_;
  Map map_;
};

// The staging with that id when it belongs to the key (its lastActivityMs refreshed); else staging_not_found,
// so that another key's staging looks exactly like a missing one.
Result<std::shared_ptr<Staging>, ApiError> find_staging(StagingTable& table, std::string_view key_id,
                                                       std::string_view staging_id);
std::shared_ptr<Staging> find_project_staging(StagingTable& table, std::string_view project);

// Takes the staging out of the table and deletes its folder in the background; false (and nothing
// removed) while it is applying. An id not in the table answers true.
bool remove_staging(StagingTable& table, std::string_view staging_id);
// find_staging, then remove_staging: staging_busy (no holder) while applying.
Result<void, ApiError> cancel_staging(StagingTable& table, std::string_view key_id, std::string_view staging_id);
// Every staging of the project (a project removed, publishing turned off) or of the key (revoked), except
// those applying.
void remove_project_stagings(StagingTable& table, std::string_view project);
void remove_key_stagings(StagingTable& table, std::string_view key_id);

// Drops every staging that is not applying and deletes every entry of the staging root that is not the
// folder of a remaining staging (the whole root when none remains). Blocking: the awaitable form
// (staging_cleanup.hpp) runs it on the blocking pool.
void remove_stale_staging_folders(StagingTable& table);

// Deletes the root's entries that belong to no staging and were last written 600 s or more ago.
void sweep_orphan_staging_folders(StagingTable& table, std::int64_t now_ms);

// The owning key sees `committed`, `createdAt`, `expiresAt`, `key` {keyId, keyName} and `stagingId`; any
// other key only `keyName`.
nlohmann::json staging_json(Staging& staging, std::string_view viewing_key_id);

// One expiry pass at `now_ms`: every staging an hour or more without use that is not applying leaves the
// table (its folder deleted in the background) with "stagingExpired" in the audit log; one applying is left
// for a later pass.
void expire_idle_stagings(StagingTable& table, AuditLog& audit_log, std::int64_t now_ms);

}  // namespace kd::manager
