// The pairing slot: at most one pairing code with its expiry and wrong attempts, and the time a code was
// last cancelled by too many wrong proofs. Not locked by itself: it lives under the publish state's mutex.
#pragma once

#include "publish/keys/pairing_code.hpp"

#include "kd/control/secret_text.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kd::manager {

// The fifth wrong proof of a code cancels it.
inline constexpr std::uint32_t pairing_wrong_attempts_limit = 5;

// What a pairing request's proof did to the slot.
enum class ProofOutcome {
  no_code,    // nothing held; nothing changed
  expired,    // the code was void and is now wiped
  wrong,      // one more wrong attempt
  cancelled,  // the wrong attempt that cancelled the code; cancelled_ms is now set
  matched,    // the proof was right; the code is still held for take_code()
};

class PairingSlot {
 public:
  PairingSlot() = default;
  PairingSlot(const PairingSlot&) = delete;
  PairingSlot& operator=(const PairingSlot&) = delete;
  ~PairingSlot() { wipe(); }

  // Holds a new code (its 12 characters) until expires_ms, wiping the old one; wrong attempts go back to 0
  // and cancelled_ms to none.
  void replace(std::string_view code, std::int64_t expires_ms);
  // Wipes and drops the code; cancelled_ms stays as it was. Nothing held is no failure.
  void cancel() { wipe(); }

  bool holds_code() const { return held_; }
  // The expiry while a code is held and now_ms is before it (a held but expired code shows none).
  std::optional<std::int64_t> expires_ms_while_active(std::int64_t now_ms) const;
  std::optional<std::int64_t> cancelled_ms() const { return cancelled_ms_; }
  std::uint32_t wrong_attempts() const { return wrong_attempts_; }

  // Checks a client proof made over the certificate fingerprint and the nonce at now_ms. A proof that
  // cannot be formed counts as wrong; the wrong attempt that reaches the limit wipes the code and stamps
  // cancelled_ms with now_ms.
  ProofOutcome check_proof(std::string_view fingerprint, std::string_view nonce, std::string_view proof,
                           std::int64_t now_ms);
  // Takes the held code out (wiping the slot's copy); the slot holds none from now on. Only after matched.
  kd::control::SecretText take_code();

  // The slot's own storage of the code characters, for tests that check it is wiped.
  std::span<const char> storage_for_test() const { return code_; }

 private:
  void wipe();

  std::array<char, pairing_code_length> code_{};
  bool held_ = false;
  std::int64_t expires_ms_ = 0;
  std::uint32_t wrong_attempts_ = 0;
  std::optional<std::int64_t> cancelled_ms_;
};

}  // namespace kd::manager
