// Redeeming a pairing code for a new key.
#include "publish/keys/pairing_exchange.hpp"

#include "publish/keys/pairing_proof.hpp"

#include "kd/log.hpp"

#include <fmt/format.h>

namespace kd::manager {

namespace {

// Trades a right proof for a new key and builds the reply that carries it. The slot judges the
// proof and gives up its code, the key material is drawn, and the same code then keys the server's
// proof over the new key id, so these steps depend on their order.
constexpr std::string_view publish_log_target = "kelvando_manager::publish";

}  // namespace

Result<PairingGrant, PairingError> redeem_pairing_code(PairingSlot& slot, const PairRequest& request,
                                                       const PairingServer& server, std::int64_t now_ms,
                                                       const RandomFill& random) {
  // A warning is logged just for the attempt that cancels the code. Later attempts find the slot
  // empty and get no_code, so one code gives at most one warning.
  switch (slot.check_proof(server.fingerprint, request.nonce, request.proof, now_ms)) {
    case ProofOutcome::matched: break;
    case ProofOutcome::cancelled:
      kd::log::warn(publish_log_target, pairing_cancelled_text);
      return PairingError::failed();
    case ProofOutcome::no_code:
    case ProofOutcome::expired:
    case ProofOutcome::wrong: return PairingError::failed();
  }
  // The slot is emptied before the steps below can fail. A failing random source therefore still
  // costs the code, and the same proof sent again is refused.
  const kd::control::SecretText code = slot.take_code();
  auto key = new_key_material(random);
  if (!key) return PairingError::internal(fmt::format("Cannot make an IDE key ({})", key.error().text()));
  const auto message = format_server_proof_message(server.fingerprint, request.nonce, key->key_id, server.server_id);
  if (!message) return PairingError::internal("The certificate fingerprint or the server id is malformed");
  auto proof = pairing_hmac_hex(code.view(), *message);
  if (!proof) return PairingError::internal("Cannot compute the server proof");
  return PairingGrant{std::move(*key), std::move(*proof)};
}

json::Ordered pair_response_json(const PairingGrant& grant, std::string_view server_id, std::string_view server_name) {
  json::Ordered o = json::Ordered::object();
  o["keyId"] = grant.key.key_id;
  o["scopes"] = json::Ordered::array({std::string(paired_key_scope)});
  o["secret"] = std::string(grant.key.secret.view());
  o["serverId"] = std::string(server_id);
  o["serverName"] = std::string(server_name);
  o["serverProof"] = grant.server_proof;
  return o;
}

}  // namespace kd::manager
