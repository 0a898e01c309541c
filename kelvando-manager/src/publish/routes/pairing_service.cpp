// Creating pairing codes and pairing an IDE.
#include "publish/routes/pairing_service.hpp"

#include "kd/log.hpp"
#include "kd/time_text.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/keys/pairing_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace kd::manager {

namespace {

using kd::control::ControlError;
using kd::control::ErrorCode;

std::int64_t now_ms() { return static_cast<std::int64_t>(unix_millis_now()); }

std::string utc_millis_text(std::int64_t ms) {
  return rfc3339_millis(SystemTime(std::chrono::milliseconds(ms)));
}

// Only the hash of the secret goes into the record; the secret itself leaves through the reply
// built from the same grant.
KeyRecord new_key_record(const PairingGrant& grant, const PairRequest& request, std::int64_t created_ms) {
  KeyRecord key;
  key.key_id = grant.key.key_id;
  key.key_name = request.key_name;
  key.machine = request.machine;
  key.user = request.user;
  key.scopes = {std::string(paired_key_scope)};
  key.secret_sha256 = grant.key.secret_sha256;
  key.created_ms = created_ms;
  return key;
}

// Makes room for one more key: at the limit the first revoked record goes; false when none is revoked.
bool make_room_for_a_key(std::vector<KeyRecord>& keys) {
  // Below the limit nothing is removed; at it, one revoked record makes way and active keys are
  // never dropped.
  if (keys.size() < max_key_records) return true;
  auto revoked = std::find_if(keys.begin(), keys.end(), [](const KeyRecord& k) { return !k.active(); });
  if (revoked == keys.end()) return false;
  (void)remove_key_at(keys, static_cast<std::size_t>(revoked - keys.begin()));
  return true;
}

}  // namespace

Result<IssuedPairingCode, ControlError> create_pairing_code(PublishState& state, const RandomFill& random) {
  // The code is made before the lock is taken, so a failing random source leaves the slot and its
  // present code as they were.
  auto issued = issue_pairing_code(now_ms(), random);
  if (!issued) return ControlError::of(ErrorCode::internal, issued.error().text());
  // The lock is a temporary that ends with this statement, so the audit line is written without
  // holding the mutex.
  state.lock()->pairing.replace(issued->code.view(), issued->expires_ms);
  // The audit line carries the expiry but not the code.
  state.audit_log.append(nlohmann::json{{"event", "pairingCode"}, {"expiresAt", utc_millis_text(issued->expires_ms)}});
  return std::move(*issued);
}

Result<nlohmann::json, ApiError> publish_pairing(PublishState& state, const PairRequest& request,
                                                 const RandomFill& random) {
  std::vector<KeyRecord> copy;
  std::uint64_t generation = 0;
  nlohmann::json reply;
  std::string key_id;
  {
    // Redeeming the code, adding the key and copying the list happen under one lock, so no other
    // request sees the code redeemed without the outcome, and the copy matches its generation.
    auto held = state.lock();
    const std::int64_t now = now_ms();
    auto grant = redeem_pairing_code(held->pairing, request, PairingServer{state.fingerprint, state.server_id}, now, random);
    if (!grant) {
      // A refused proof is an ordinary answer and is not logged here; other errors are logged
      // after the lock is released.
      if (grant.error().code() == PairingError::Code::pairing_failed) return ApiError::of("pairing_failed");
      held.unlock();
      kd::log::warn(publish_target, fmt::format("Cannot pair an IDE ({})", grant.error().text()));
      return ApiError::of("internal");
    }
    if (!make_room_for_a_key(held->keys)) return ApiError::of("forbidden", std::string(too_many_keys_text));
    held->keys.push_back(new_key_record(*grant, request, now));
    ++held->keys_generation;
    copy = held->keys;
    generation = held->keys_generation;
    key_id = grant->key.key_id;
    // Built while the grant is still in scope; the reply outlives the block but is sent only if
    // the save below succeeds.
    reply = nlohmann::json(pair_response_json(*grant, state.server_id, state.server_name));
  }
  // Runs outside the mutex so that disk time does not hold up other requests.
  if (auto saved = save_keys_file(state, copy, generation); !saved) {
    kd::log::warn(publish_target, fmt::format("Cannot save the IDE keys ({})", saved.error().text()));
    auto held = state.lock();
    // Found by id, not by position: the list may have changed while the lock was free.
    remove_key_by_id(held->keys, key_id);
    // The list changed again, so a copy taken from now on needs a higher number than those that
    // still had the key.
    ++held->keys_generation;
    return ApiError::of("internal");
  }
  kd::log::info(publish_target, "IDE paired for publishing",
                {kd::log::text("key", request.key_name), kd::log::text("machine", request.machine)});
  return reply;
}

}  // namespace kd::manager
