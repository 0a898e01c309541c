// The publish control operations.
#include "publish/control/publish_control.hpp"

#include "kd/control/json_text.hpp"

#include "kd/log.hpp"
#include "kd/time_text.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/server/listener.hpp"
#include "publish/keys/pairing_fingerprint.hpp"
#include "publish/state/publish_files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kd::manager {

namespace {

using kd::control::ControlError;
using kd::control::ErrorCode;

// Answers administrators with one status value and carries out the three changes they can make:
// new settings, a cancelled pairing, a revoked key. Each change edits the shared state under its
// lock, and a successful one returns a fresh snapshot marked as manageable. File writes and the
// listener restart run after that lock is dropped. The order differs: settings reach the file
// before memory, while a revocation reaches memory before the file, so a failed save leaves
// different things behind.
std::int64_t now_ms() { return static_cast<std::int64_t>(unix_millis_now()); }

template <class T>
json::Ordered optional_json(const std::optional<T>& value) {
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

// A failure to build the text is turned into an invalid_data IoError, so the caller handles one
// error type for both steps.
Result<void, IoError> save_settings(const PublishState& state, bool enabled, std::uint16_t port) {
  auto text = settings_file_text(enabled, port);
  if (!text) return IoError::of_kind(IoKind::invalid_data, text.error().text());
  return write_publish_file(state.publish_folder / settings_file_name, *text);
}

PublishStatus managed(PublishStatus status) {
  status.can_manage = true;
  return status;
}

}  // namespace

// The temporary copy selects the && overload below, so this status keeps its texts and keys.
json::Ordered PublishStatus::to_json() const& { return PublishStatus(*this).to_json(); }

// Leaves the keys, server id and server name moved from, so the status must not be read
// afterwards.
json::Ordered PublishStatus::to_json() && {
  json::Ordered keys_json = json::Ordered::array();
  keys_json.get_ref<json::Ordered::array_t&>().reserve(keys.size());
  for (KeyRecord& k : keys) keys_json.push_back(public_key_json(std::move(k)));
  json::Ordered o = json::Ordered::object();
  // Names are set in byte order ("enabled" before "error", as n sorts before r). to_text writes
  // the same order by hand, so a new field needs its place in both.
  o["canManage"] = can_manage;
  o["enabled"] = enabled;
  o["error"] = optional_json(error);
  o["fingerprint"] = fingerprint;
  // A fingerprint that cannot be formatted gives an empty string here, not null.
  o["fingerprintShort"] = format_fingerprint(fingerprint).value_or(std::string());
  o["keys"] = std::move(keys_json);
  o["listening"] = listening;
  o["pairingCancelledMs"] = optional_json(pairing_cancelled_ms);
  o["pairingExpiresMs"] = optional_json(pairing_expires_ms);
  o["port"] = port;
  o["serverId"] = std::move(server_id);
  o["serverName"] = std::move(server_name);
  return o;
}

namespace {

using namespace kd::control::json_text;

// Writes the members without braces, which the caller adds. The flag is true only for the first
// member, the one with no comma before it.
void append_key(std::string& out, const KeyRecord& k) {
  key(out, "createdMs", true);
  number(out, k.created_ms);
  key(out, "keyId", false);
  text(out, k.key_id);
  key(out, "keyName", false);
  text(out, k.key_name);
  key(out, "lastUsedMs", false);
  optional_number(out, k.last_used_ms);
  key(out, "machine", false);
  text(out, k.machine);
  key(out, "revokedMs", false);
  optional_number(out, k.revoked_ms);
  key(out, "scopes", false);
  out += '[';
  for (std::size_t i = 0; i < k.scopes.size(); ++i) {
    if (i > 0) out += ',';
    text(out, k.scopes[i]);
  }
  out += ']';
  key(out, "user", false);
  text(out, k.user);
}

}  // namespace

std::string PublishStatus::to_text() const {
  std::string out;
  // Only an estimate to spare regrowth: 256 keys reserve 512 + 256 * 192 = 49664 bytes, and a
  // longer text still fits by growing.
  out.reserve(512 + keys.size() * 192);
  out += '{';
  key(out, "canManage", true);
  boolean(out, can_manage);
  key(out, "enabled", false);
  boolean(out, enabled);
  key(out, "error", false);
  optional_text(out, error);
  key(out, "fingerprint", false);
  text(out, fingerprint);
  key(out, "fingerprintShort", false);
  text(out, format_fingerprint(fingerprint).value_or(std::string()));
  key(out, "keys", false);
  out += '[';
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    append_key(out, keys[i]);
    out += '}';
  }
  out += ']';
  key(out, "listening", false);
  boolean(out, listening);
  key(out, "pairingCancelledMs", false);
  optional_number(out, pairing_cancelled_ms);
  key(out, "pairingExpiresMs", false);
  optional_number(out, pairing_expires_ms);
  key(out, "port", false);
  number(out, port);
  key(out, "serverId", false);
  text(out, server_id);
  key(out, "serverName", false);
  text(out, server_name);
  out += '}';
  return out;
}

PublishStatus publish_status_snapshot(PublishState& state) {
  PublishStatus s;
  s.server_id = state.server_id;
  s.server_name = state.server_name;
  s.fingerprint = state.fingerprint;
  // One lock covers all the reads below, so port, listener, pairing and keys belong to the same
  // moment. The keys are copied because the status outlives the lock.
  auto held = state.lock();
  s.enabled = held->enabled;
  s.port = state.effective_port(held);
  s.listening = held->listener != nullptr;
  s.error = held->last_start_error;
  s.pairing_expires_ms = held->pairing.expires_ms_while_active(now_ms());
  s.pairing_cancelled_ms = held->pairing.cancelled_ms();
  s.keys = held->keys;
  return s;
}

Result<PublishStatus, ControlError> change_publish_settings(const std::shared_ptr<PublishState>& state, bool enabled,
                                                            std::optional<std::uint16_t> port) {
  if (port && *port == 0) return ControlError::of(ErrorCode::invalid, std::string(port_not_valid_text));
  // Held until return, so a second change cannot write its file between this one's write and
  // restart.
  std::lock_guard one_change(state->settings_change);
  // Without a given port the saved one is kept, not the effective one, so an override never ends
  // up in the file.
  const std::uint16_t saved_port = port ? *port : state->lock()->saved_port;
  if (auto saved = save_settings(*state, enabled, saved_port); !saved)
    return ControlError::of(ErrorCode::internal, fmt::format("Cannot save the publish settings ({})", saved.error().text()));
  std::uint16_t effective = 0;
  {
    auto held = state->lock();
    held->enabled = enabled;
    held->saved_port = saved_port;
    effective = state->effective_port(held);
  }
  // Runs even when nothing changed, so repeating the same settings restarts the listener.
  stop_publish_listener(*state);
  if (enabled) {
    if (auto started = start_publish_listener(state, effective); !started) {
      kd::log::warn(publish_target, fmt::format("Cannot start the publish listener: {}", started.error().text()));
      // The new settings are already saved and in memory here, and no audit entry is written.
      return ControlError::of(ErrorCode::conflict, started.error().text());
    }
  } else {
    // Otherwise a status with publishing turned off would still show the error of an earlier
    // start.
    state->lock()->last_start_error.reset();
  }
  nlohmann::json audit{{"event", "settings"}, {"enabled", enabled}, {"port", effective}};
  if (state->port_override) audit["savedPort"] = saved_port;
  state->audit_log.append(std::move(audit));
  return managed(publish_status_snapshot(*state));
}

PublishStatus cancel_publish_pairing(PublishState& state) {
  state.lock()->pairing.cancel();
  return managed(publish_status_snapshot(state));
}

Result<PublishStatus, ControlError> revoke_publish_key(PublishState& state, std::string_view key_id) {
  std::vector<KeyRecord> copy;
  std::uint64_t generation = 0;
  {
    auto held = state.lock();
    auto it = std::find_if(held->keys.begin(), held->keys.end(), [&](const KeyRecord& k) { return k.key_id == key_id; });
    if (it == held->keys.end()) return ControlError::of(ErrorCode::not_found, std::string(no_such_key_text));
    // A key revoked at 1000 and again at 5000 keeps 1000, yet the second call still saves and
    // audits.
    if (!it->revoked_ms) it->revoked_ms = now_ms();
    // List and generation are taken under the same lock, so the number matches exactly this copy
    // when it is saved outside the lock.
    copy = held->keys;
    generation = ++held->keys_generation;
  }
  // After a failed save a repeated call finds the key again, keeps its stamp and retries the
  // write.
  if (auto saved = save_keys_file(state, copy, generation); !saved)
    return ControlError::of(ErrorCode::internal, fmt::format("Cannot save the IDE keys ({})", saved.error().text()));
  // The callback may be unset, and then this step is skipped.
  if (state.remove_key_stagings) state.remove_key_stagings(key_id);
  state.audit_log.append(nlohmann::json{{"event", "revoke"}, {"keyId", std::string(key_id)}});
  return managed(publish_status_snapshot(state));
}

}  // namespace kd::manager
