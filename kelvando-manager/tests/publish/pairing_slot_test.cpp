// The pairing slot over its lifetime with an injected clock: a new code, expiry, wrong attempts up to the
// cancel, a right proof using the code up, the administrator's cancel, and the wiping of the code.
#include "publish/keys/pairing_slot.hpp"
#include "publish/pairing_vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kd::manager {
namespace {

namespace v = testing;

constexpr std::int64_t t0 = 1'700'000'000'000;
const std::string wrong_proof(64, '0');

bool all_zero(std::span<const char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

ProofOutcome check(PairingSlot& slot, std::string_view proof, std::int64_t now = t0 + 1) {
  return slot.check_proof(v::fingerprint, v::nonce, proof, now);
}

TEST(PairingSlot, StatusFollowsTheExpiry) {
  PairingSlot slot;
  EXPECT_FALSE(slot.holds_code());
  EXPECT_FALSE(slot.expires_ms_while_active(t0));
  slot.replace(v::code, t0 + 600'000);
  EXPECT_EQ(slot.expires_ms_while_active(t0 + 599'999), t0 + 600'000);
  // At the expiry the status shows no code although the slot still holds it until the next request.
  EXPECT_FALSE(slot.expires_ms_while_active(t0 + 600'000));
  EXPECT_TRUE(slot.holds_code());
}

TEST(PairingSlot, ExpiredCodeIsWipedByTheNextRequest) {
  PairingSlot slot;
  slot.replace(v::code, t0 + 600'000);
  EXPECT_EQ(check(slot, v::client_proof, t0 + 600'000), ProofOutcome::expired);
  EXPECT_FALSE(slot.holds_code());
  EXPECT_TRUE(all_zero(slot.storage_for_test()));
  EXPECT_EQ(slot.wrong_attempts(), 0u);
  EXPECT_EQ(check(slot, v::client_proof, t0 + 600'000), ProofOutcome::no_code);
}

TEST(PairingSlot, FourWrongProofsThenTheRightOne) {
  PairingSlot slot;
  slot.replace(v::code, t0 + 600'000);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(check(slot, wrong_proof), ProofOutcome::wrong);
    EXPECT_EQ(slot.wrong_attempts(), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(check(slot, v::client_proof), ProofOutcome::matched);
  EXPECT_EQ(slot.take_code().view(), v::code);
  EXPECT_FALSE(slot.holds_code());
  EXPECT_TRUE(all_zero(slot.storage_for_test()));
  EXPECT_FALSE(slot.cancelled_ms());
  // Used up: the same right proof again finds no code.
  EXPECT_EQ(check(slot, v::client_proof), ProofOutcome::no_code);
}

TEST(PairingSlot, FifthWrongProofCancelsTheCode) {
  PairingSlot slot;
  slot.replace(v::code, t0 + 600'000);
  for (int i = 0; i < 4; ++i) check(slot, wrong_proof);
  EXPECT_EQ(check(slot, wrong_proof, t0 + 42), ProofOutcome::cancelled);
  EXPECT_EQ(slot.cancelled_ms(), t0 + 42);
  EXPECT_FALSE(slot.holds_code());
  EXPECT_TRUE(all_zero(slot.storage_for_test()));
  EXPECT_EQ(check(slot, v::client_proof), ProofOutcome::no_code);
}

TEST(PairingSlot, ProofsThatCannotBeFormedAreWrongAttempts) {
  PairingSlot slot;
  slot.replace(v::code, t0 + 600'000);
  const std::string nonce_b = std::string(v::nonce.substr(0, 42)) + "B";
  EXPECT_EQ(slot.check_proof(v::fingerprint, nonce_b, v::client_proof, t0), ProofOutcome::wrong);
  EXPECT_EQ(slot.check_proof("not a fingerprint", v::nonce, v::client_proof, t0), ProofOutcome::wrong);
  // A proof for another certificate or another nonce is wrong too.
  EXPECT_EQ(slot.check_proof(std::string(64, 'a'), v::nonce, v::client_proof, t0), ProofOutcome::wrong);
  EXPECT_EQ(check(slot, std::string(v::client_proof.substr(0, 63))), ProofOutcome::wrong);
  EXPECT_EQ(slot.wrong_attempts(), 4u);
}

TEST(PairingSlot, NewCodeReplacesTheOldAndResetsTheCounts) {
  PairingSlot slot;
  slot.replace("AAAAAAAAAAAA", t0 + 600'000);
  for (int i = 0; i < 5; ++i) check(slot, wrong_proof);
  ASSERT_TRUE(slot.cancelled_ms());
  slot.replace("BBBBBBBBBBBB", t0 + 1);
  slot.replace(v::code, t0 + 700'000);
  EXPECT_EQ(std::string_view(slot.storage_for_test().data(), 12), v::code);
  EXPECT_EQ(slot.wrong_attempts(), 0u);
  EXPECT_FALSE(slot.cancelled_ms());
  EXPECT_EQ(slot.expires_ms_while_active(t0), t0 + 700'000);
  check(slot, wrong_proof);
  slot.replace(v::code, t0 + 700'000);
  EXPECT_EQ(slot.wrong_attempts(), 0u);
}

TEST(PairingSlot, CancelWipesButKeepsTheCancelTime) {
  PairingSlot slot;
  slot.cancel();  // nothing held is no failure
  slot.replace(v::code, t0 + 600'000);
  slot.cancel();
  EXPECT_FALSE(slot.holds_code());
  EXPECT_TRUE(all_zero(slot.storage_for_test()));
  EXPECT_FALSE(slot.cancelled_ms());  // cancelling does not stamp it
  slot.replace(v::code, t0 + 600'000);
  for (int i = 0; i < 5; ++i) check(slot, wrong_proof, t0 + 7);
  slot.cancel();
  EXPECT_EQ(slot.cancelled_ms(), t0 + 7);
}

}  // namespace
}  // namespace kd::manager
