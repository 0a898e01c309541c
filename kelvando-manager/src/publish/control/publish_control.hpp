// What administrators do to publishing over the control socket: the publish status, a settings change with
// the listener's restart, cancelling the pairing code and revoking an IDE key.
#pragma once

#include "kd/control/control_error.hpp"
#include "kd/json_write.hpp"
#include "kd/result.hpp"
#include "publish/keys/key_record.hpp"
#include "publish/state/publish_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view port_not_valid_text = "The port is not valid";
inline constexpr std::string_view no_such_key_text = "No such IDE key";

// A snapshot of the publish state as administrators see it.
struct PublishStatus {
  bool enabled = false;
  std::uint16_t port = 0;  // the effective port
  bool listening = false;
  std::optional<std::string> error;  // the last start error
  std::string server_id;
  std::string server_name;
  std::string fingerprint;
  std::optional<std::int64_t> pairing_expires_ms;  // only while a code is held and not expired
  std::optional<std::int64_t> pairing_cancelled_ms;
  std::vector<KeyRecord> keys;
  bool can_manage = false;

  // Keys in byte order; the keys without their secret hash. The second form moves the texts out.
  json::Ordered to_json() const&;
  json::Ordered to_json() &&;
  // The same value as compact JSON text, written straight from the fields (a status holds up to 256 keys).
  std::string to_text() const;
};

// Taken under the state mutex; canManage false.
PublishStatus publish_status_snapshot(PublishState& state);

// Saves settings.json first (internal "Cannot save the publish settings ({error})" changes nothing), then
// sets the state, stops the listener and, when enabled, starts it on the effective port: a start failure is
// conflict with the start error's text (the settings stay saved). Port 0: invalid "The port is not valid".
// One change at a time from the write to the restart. Audits "settings" on success.
Result<PublishStatus, kd::control::ControlError> change_publish_settings(const std::shared_ptr<PublishState>& state,
                                                                        bool enabled, std::optional<std::uint16_t> port);

// Wipes and drops a held code (pairingCancelledMs stays); never fails.
PublishStatus cancel_publish_pairing(PublishState& state);

// Stamps the first record with the id (byte for byte) as revoked, keeping an earlier stamp, saves keys.json,
// ends the key's staging sessions and audits "revoke". not_found "No such IDE key"; internal "Cannot save the
// IDE keys ({error})" (the key stays revoked in memory).
Result<PublishStatus, kd::control::ControlError> revoke_publish_key(PublishState& state, std::string_view key_id);

}  // namespace kd::manager
