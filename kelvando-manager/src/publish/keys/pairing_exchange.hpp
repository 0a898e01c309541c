// The server's side of a pairing request up to the new key: the proof checked against the slot, the code
// used up, the key material made and the server proof computed, and the reply the IDE receives. The
// caller holds the publish state's mutex around redeem_pairing_code and adds the key to its list.
#pragma once

#include "publish/keys/pair_request.hpp"
#include "publish/keys/pairing_key_material.hpp"
#include "publish/keys/pairing_random.hpp"
#include "publish/keys/pairing_slot.hpp"

#include "kd/json_write.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kd::manager {

// The one right a paired key is given.
inline constexpr std::string_view paired_key_scope = "publish";
inline constexpr std::string_view pairing_cancelled_text = "Publish pairing code cancelled after too many wrong attempts";

// Why a pairing request got no key. `pairing_failed` for no code, an expired code or a wrong proof (the
// client learns nothing more); `internal` when the code was right but the key could not be made, with the
// detail for the Manager log.
class PairingError {
 public:
  enum class Code { pairing_failed, internal };
  PairingError() = default;
  static PairingError failed() { return PairingError(Code::pairing_failed, {}); }
  static PairingError internal(std::string detail) { return PairingError(Code::internal, std::move(detail)); }
  Code code() const { return code_; }
  const std::string& text() const { return detail_; }

 private:
  PairingError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}
  Code code_ = Code::pairing_failed;
  std::string detail_;
};

// What the server holds that binds both proofs.
struct PairingServer {
  std::string_view fingerprint;  // the certificate's SHA-256, 64 lower-case hex digits
  std::string_view server_id;    // 32 lower-case hex digits
};

// A right proof's outcome: the new key and the proof the IDE checks the server by.
struct PairingGrant {
  NewKeyMaterial key;
  std::string server_proof;  // 64 lower-case hex digits
};

// Checks the request's proof against the slot at now_ms. A wrong proof counts; the fifth cancels the code
// and writes the warning. A right proof uses the code up whatever follows, then the key is made from the
// random source and the server proof computed; the taken code is wiped before returning.
Result<PairingGrant, PairingError> redeem_pairing_code(PairingSlot& slot, const PairRequest& request,
                                                       const PairingServer& server, std::int64_t now_ms,
                                                       const RandomFill& random);

// The reply of a successful pairing: keyId, scopes, secret, serverId, serverName, serverProof.
json::Ordered pair_response_json(const PairingGrant& grant, std::string_view server_id, std::string_view server_name);

}  // namespace kd::manager
