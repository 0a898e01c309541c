// Redeeming a code for a key: the grant's key and server proof against fixed vectors, a code used up by
// the first right request, the warning of the cancelling wrong proof, failures after a right proof, and
// the reply's form.
#include "publish/keys/pairing_exchange.hpp"
#include "publish/pairing_vectors.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

namespace v = testing;

// Redeems codes through a PairingSlot, which holds the current code, counts wrong proofs against
// it and remembers when it was cancelled. redeem_pairing_code checks the request's proof against
// the slot; a right one empties the slot before the key and the server's proof are made, so a
// later failure still costs the code. Time, randomness and the server's identity are arguments,
// which lets the results be compared with fixed vectors. A slot needs replace before it can grant
// anything.
constexpr std::int64_t t0 = 1'700'000'000'000;
const PairingServer server{v::fingerprint, v::server_id};

// Only the proof varies. The nonce is the one the fixed proofs were computed with, so the right
// proof would fail with any other.
PairRequest request_with(std::string_view proof) {
  return PairRequest{std::string(proof), std::string(v::nonce), "Studio", "ws1", "ann"};
}

TEST(PairingExchange, RightProofGrantsAKey) {
  PairingSlot slot;
  slot.replace(v::code, t0 + 600'000);
  v::CountingRandom random;  // key id from bytes 0-7, secret from bytes 8-39
  auto grant = redeem_pairing_code(slot, request_with(v::client_proof), server, t0, std::ref(random));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->key.key_id, "0001020304050607");
  // Bytes 8 to 39 are 32 bytes, which base64 without padding writes as 43 characters. They follow
  // directly on the eight bytes of the key id, so drawing the two in another order would change
  // both values.
  EXPECT_EQ(grant->key.secret.view(), "CAaRQviGFx8OTQXNARNZKuoJEiepHA1hDPTfQvJoJap");
  EXPECT_EQ(grant->key.secret_sha256, "cdc688b0e0ea216e4fb29d3413f0ce56433bcc453a9afc7904c3a1a2f9d56283");
  // printf '%s' "kd-pair-server-proof-v001|$FP|$NONCE|0001020304050607|$SERVER_ID" | openssl dgst -sha256 -hmac "$CODE"
  EXPECT_EQ(grant->server_proof, "3eedbe5032f550ec9432f852ef014c7da6841e7c1499348a907c84c9db4a0727");
  EXPECT_FALSE(slot.holds_code());

  // The proof is still right, but the slot is empty. The caller gets the same error as for a wrong
  // proof.
  auto again = redeem_pairing_code(slot, request_with(v::client_proof), server, t0, std::ref(random));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), PairingError::Code::pairing_failed);
}

TEST(PairingExchange, FifthWrongProofWarnsOnce) {
  testing::LogCapture log;
  PairingSlot slot;
  slot.replace(v::code, t0 + 600'000);
  // As long as a real proof and made of hex digits, so it differs from a right one in value only.
  const std::string wrong(64, 'f');
  for (int i = 0; i < 4; ++i) {
    auto r = redeem_pairing_code(slot, request_with(wrong), server, t0, system_random_fill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), PairingError::Code::pairing_failed);
  }
  EXPECT_EQ(log.get().find("cancelled"), std::string::npos);
  // Five milliseconds after the other attempts, so the cancellation time can be seen to be that of
  // the fifth wrong proof and not of the first.
  EXPECT_FALSE(redeem_pairing_code(slot, request_with(wrong), server, t0 + 5, system_random_fill));
  EXPECT_EQ(slot.cancelled_ms(), t0 + 5);
  const std::string text = log.get();
  EXPECT_NE(text.find(" WARN Publish pairing code cancelled after too many wrong attempts"), std::string::npos) << text;
  // Nothing of the code reaches the log.
  EXPECT_EQ(text.find(v::code), std::string::npos);
  // The code would have been valid for almost ten more minutes, so this refusal is due to the
  // cancellation and not to expiry.
  auto right = redeem_pairing_code(slot, request_with(v::client_proof), server, t0 + 6, system_random_fill);
  ASSERT_FALSE(right);
  EXPECT_EQ(right.error().code(), PairingError::Code::pairing_failed);
}

TEST(PairingExchange, FailuresAfterARightProofUseTheCodeUp) {
  // Both rows send the right proof, so they fail only after it was accepted. The error is internal
  // and not pairing_failed, and the slot must be empty, so the same code cannot be tried again.
  struct Case {
    const char* what;
    RandomFill random;
    std::string server_id;
  } cases[] = {
      {"the generator fails", v::failing_random, std::string(v::server_id)},
      {"the server id is malformed", system_random_fill, "0011"},
  };
  for (const auto& c : cases) {
    PairingSlot slot;
    slot.replace(v::code, t0 + 600'000);
    auto grant =
        redeem_pairing_code(slot, request_with(v::client_proof), PairingServer{v::fingerprint, c.server_id}, t0, c.random);
    ASSERT_FALSE(grant) << c.what;
    EXPECT_EQ(grant.error().code(), PairingError::Code::internal) << c.what;
    EXPECT_FALSE(grant.error().text().empty()) << c.what;
    EXPECT_FALSE(slot.holds_code()) << c.what;
  }
}

TEST(PairingExchange, ReplyKeysInByteOrder) {
  v::CountingRandom random;
  auto key = new_key_material(std::ref(random));
  ASSERT_TRUE(key);
  // Put together by hand, without a slot, so only the form of the reply is tested. The proof is a
  // ready vector and is not recomputed here.
  const PairingGrant grant{std::move(*key), std::string(v::server_proof)};
  auto text = json::to_compact_text(pair_response_json(grant, v::server_id, "ws-main"));
  ASSERT_TRUE(text);
  // Compared as text because the order matters: scopes comes before secret, and serverId,
  // serverName and serverProof follow by their capital letters.
  EXPECT_EQ(*text, "{\"keyId\":\"0001020304050607\",\"scopes\":[\"publish\"],"
                   "\"secret\":\"CAaRQviGFx8OTQXNARNZKuoJEiepHA1hDPTfQvJoJap\","
                   "\"serverId\":\"00112233445566778899aabbccddeeff\",\"serverName\":\"ws-main\","
                   "\"serverProof\":\"" + std::string(v::server_proof) + "\"}");
}

}  // namespace
}  // namespace kd::manager
