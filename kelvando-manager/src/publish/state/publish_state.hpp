// PublishState: the one shared state of the publish service, and its load at start-up.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/audit_log.hpp"
#include "publish/staging/hash_cache.hpp"
#include "publish/keys/key_record.hpp"
#include "publish/keys/pairing_slot.hpp"
#include "publish/staging/publish_limits.hpp"
#include "publish/base/rate_limiter.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish/state/server_tls.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kd::manager {

class Supervisor;
class ListenerHandle;

inline constexpr std::string_view publish_target = "kelvando_manager::publish";
inline constexpr std::string_view default_server_name = "Kelvando Runtime Manager";
inline constexpr std::size_t server_name_max_chars = 128;
inline constexpr std::size_t key_failure_limit = 20;
inline constexpr std::size_t pairing_limit = 10;
inline constexpr std::size_t audit_line_limit = 30;

// What the state mutex guards.
struct PublishGuarded {
  std::vector<KeyRecord> keys;
  std::uint64_t keys_generation = 0;  // raised with every change of `keys`
  PairingSlot pairing;
  std::optional<std::string> last_start_error;
  std::shared_ptr<ListenerHandle> listener;  // set while a listener runs
  std::uint16_t saved_port = 0;
  bool enabled = false;
};

// The guard of the state mutex with the fields it guards. The mutex has no failed state: a holder that
// fails leaves the fields as it left them.
class PublishLock {
 public:
  PublishLock(std::mutex& mutex, PublishGuarded& fields) : lock_(mutex), fields_(&fields) {}
  PublishGuarded* operator->() { return fields_; }
  PublishGuarded& operator*() { return *fields_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  PublishGuarded* fields_;
};

struct PublishState : std::enable_shared_from_this<PublishState> {
  // Fixed after the load.
  std::filesystem::path publish_folder;
  std::filesystem::path staging_root;
  std::string server_id;
  std::string server_name;
  std::string fingerprint;
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<ServerTls> tls;
  WatchReceiver shutdown;
  std::optional<std::uint16_t> port_override;
  bool loopback = false;

  // Each with a lock of its own.
  RateLimiter pairing_limiter;
  RateLimiter key_failure_limiter;
  RateLimiter audit_limiter;
  AuditLog audit_log;
  StagingTable stagings;
  FileHashCache hash_cache;
  PublishPermits publish_permits;
  UploadLimits uploads;
  // Serialises writes of keys.json; the generation last written, so that an older list never replaces a newer.
  std::mutex keys_writer;
  std::uint64_t keys_written_generation = 0;
  // Held by a settings change from the write of settings.json to the listener's restart, so that two
  // changes at once leave the file, the state and the listener agreeing with one of them.
  std::mutex settings_change;

  // Ending the staging sessions of a revoked key and of a project closed to publishing or removed. Each runs
  // without any publish lock held; the load attaches them to `stagings` (tests may put their own).
  std::function<void(std::string_view key_id)> remove_key_stagings;
  std::function<void(std::string_view project_id)> remove_project_stagings;

  PublishLock lock() { return PublishLock(mutex_, guarded_); }

  // The port override when one was given, else the saved port; the caller holds the lock.
  std::uint16_t effective_port(PublishLock& held) const { return port_override.value_or(held->saved_port); }

 private:
  std::mutex mutex_;
  PublishGuarded guarded_;
};

struct PublishLoadInputs {
  std::shared_ptr<Supervisor> supervisor;
  std::optional<std::uint16_t> port_override;
  bool loopback = false;
  WatchReceiver shutdown;
};

// Prepares the publish folder and loads settings, keys, server id, TLS identity and the audit log. The
// error text turns publishing off for the run.
Result<std::shared_ptr<PublishState>, ErrorText> publish_load_state(PublishLoadInputs inputs);

// The computer's name cleaned for display, or "Kelvando Runtime Manager" when nothing is left of it.
std::string publish_server_name(std::string_view host_name);

}  // namespace kd::manager
