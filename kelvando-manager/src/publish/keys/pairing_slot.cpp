// The pairing slot's states: no code, an active code, an expired code.
#include "publish/keys/pairing_slot.hpp"

#include "publish/keys/pairing_proof.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace kd::manager {

// Holds at most one pairing code and decides when it stops being usable. replace installs a code
// with a fresh attempt count, check_proof judges proofs against it, and expiry, too many wrong
// proofs or take_code end it. Each of these ends passes through here, and held_ tells whether the
// buffer holds a code.
void PairingSlot::wipe() {
  OPENSSL_cleanse(code_.data(), code_.size());
  held_ = false;
}

void PairingSlot::replace(std::string_view code, std::int64_t expires_ms) {
  wipe();
  const std::size_t n = std::min(code.size(), code_.size());
  std::copy_n(code.data(), n, code_.data());
  held_ = true;
  expires_ms_ = expires_ms;
  wrong_attempts_ = 0;
  cancelled_ms_.reset();
}

std::optional<std::int64_t> PairingSlot::expires_ms_while_active(std::int64_t now_ms) const {
  if (!held_ || now_ms >= expires_ms_) return std::nullopt;
  return expires_ms_;
}

ProofOutcome PairingSlot::check_proof(std::string_view fingerprint, std::string_view nonce, std::string_view proof,
                                      std::int64_t now_ms) {
  if (!held_) return ProofOutcome::no_code;
  // The expiry moment is already too late: with expiry at 600000, a proof at 599999 is still
  // checked.
  if (now_ms >= expires_ms_) {
    wipe();
    return ProofOutcome::expired;
  }
  std::optional<std::string> expected;
  if (auto message = format_pair_message(fingerprint, nonce))
    expected = pairing_hmac_hex(std::string_view(code_.data(), code_.size()), *message);
  // A match leaves the code in place for take_code. A malformed nonce leaves expected empty and so
  // counts as a wrong attempt.
  if (expected && proofs_match(*expected, proof)) return ProofOutcome::matched;
  if (++wrong_attempts_ < pairing_wrong_attempts_limit) return ProofOutcome::wrong;
  wipe();
  cancelled_ms_ = now_ms;
  return ProofOutcome::cancelled;
}

kd::control::SecretText PairingSlot::take_code() {
  kd::control::SecretText code(held_ ? std::string_view(code_.data(), code_.size()) : std::string_view());
  wipe();
  return code;
}

}  // namespace kd::manager
