// Pairing as the publish service runs it: a new code for the administrator, and a pairing request traded
// for a new IDE key under the state mutex, with keys.json saved after it.
#pragma once

#include "kd/control/control_error.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/keys/pair_request.hpp"
#include "publish/keys/pairing_code.hpp"
#include "publish/keys/pairing_random.hpp"
#include "publish/state/publish_state.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kd::manager {

inline constexpr std::string_view too_many_keys_text =
    "The server has too many IDE keys; revoke unused keys in Kelvando Runtime Manager";

// A new code in the slot (the old one wiped, wrong attempts and pairingCancelledMs reset) and its audit
// line. Fails only on the random source: internal "Cannot create a code ({error})".
Result<IssuedPairingCode, kd::control::ControlError> create_pairing_code(PublishState& state,
                                                                       const RandomFill& random = system_random_fill);

// The reply of a right proof: keyId, scopes, secret, serverId, serverName, serverProof. Failures:
// pairing_failed (no code, expired, wrong proof), forbidden (256 keys and none revoked), internal (no key
// material, or keys.json not saved: the new key is taken back).
Result<nlohmann::json, ApiError> publish_pairing(PublishState& state, const PairRequest& request,
                                                 const RandomFill& random = system_random_fill);

}  // namespace kd::manager
