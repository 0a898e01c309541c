// Pairing proofs against values computed with `openssl dgst -sha256 -hmac`, the message forms and their
// refusals, the constant-time comparison and the short fingerprint.
#include "publish/keys/pairing_fingerprint.hpp"
#include "publish/keys/pairing_proof.hpp"
#include "publish/pairing_vectors.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

namespace v = testing;

// The message is label, fingerprint and nonce joined by bars: 18 + 1 + 64 + 1 + 43 = 127
// characters. Comparing the text before the HMAC shows whether a failure lies in the message or in
// the keyed hash.
TEST(PairingProof, ClientProofMatchesTheOpensslCommand) {
  auto message = format_pair_message(v::fingerprint, v::nonce);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->size(), client_message_length);
  EXPECT_EQ(*message, std::string(pairing_client_label) + "|" + std::string(v::fingerprint) + "|" + std::string(v::nonce));
  EXPECT_EQ(pairing_hmac_hex(v::code, *message), v::client_proof);
  // The key is the normalised code, so the code as typed gives the same proof.
  EXPECT_EQ(pairing_hmac_hex("7k3m-9qx2-wd4p", *message), v::client_proof);
  // Without its dash this code has 8 characters instead of 12, so no HMAC comes back at all,
  // rather than one made with a shorter key.
  EXPECT_FALSE(pairing_hmac_hex("7K3M-9QX2", *message));
}

// The server's message also binds the key id and the server id: 25 + 1 + 64 + 1 + 43 + 1 + 16 + 1
// + 32 = 184 characters. Its own label keeps it distinct from the client's message, although both
// use the same code, fingerprint and nonce.
TEST(PairingProof, ServerProofMatchesTheOpensslCommand) {
  auto message = format_server_proof_message(v::fingerprint, v::nonce, v::key_id, v::server_id);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->size(), server_message_length);
  EXPECT_TRUE(message->starts_with(std::string(pairing_server_label) + "|"));
  EXPECT_EQ(pairing_hmac_hex(v::code, *message), v::server_proof);
}

// Each row breaks one part and keeps the other three valid, so a row that fails names the check
// that let its part through.
TEST(PairingProof, MalformedPartsFormNoMessage) {
  const std::string upper_fp = "86AD9AFB262BCA8C5658105977D9035FD7371A429EA73C36F756E84770DC4356";
  // 43 base64url characters carry 258 bits, two more than 32 bytes need, so the low two bits of
  // the last one must be zero. The nonce ends in 8 (value 60); B has value 1 and sets a spare bit.
  const std::string nonce_b = std::string(v::nonce.substr(0, 42)) + "B";
  struct Case {
    const char* what;
    std::string fingerprint, nonce, key_id, server_id;
  } cases[] = {
      {"upper-case fingerprint", upper_fp, std::string(v::nonce), std::string(v::key_id), std::string(v::server_id)},
      {"short fingerprint", std::string(v::fingerprint.substr(2)), std::string(v::nonce), std::string(v::key_id),
       std::string(v::server_id)},
      {"nonce with spare bits", std::string(v::fingerprint), nonce_b, std::string(v::key_id), std::string(v::server_id)},
      {"short nonce", std::string(v::fingerprint), std::string(v::nonce.substr(1)), std::string(v::key_id),
       std::string(v::server_id)},
      {"upper-case key id", std::string(v::fingerprint), std::string(v::nonce), "0123456789ABCDEF",
       std::string(v::server_id)},
      {"short server id", std::string(v::fingerprint), std::string(v::nonce), std::string(v::key_id), "0011"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(format_server_proof_message(c.fingerprint, c.nonce, c.key_id, c.server_id)) << c.what;
  // The client message has its own function, so the two parts it shares with the server message
  // are refused here again.
  EXPECT_FALSE(format_pair_message(upper_fp, v::nonce));
  EXPECT_FALSE(format_pair_message(v::fingerprint, nonce_b));
}

TEST(PairingProof, CanonicalNonceEndings) {
  const std::string head(42, 'x');
  // These 16 characters are the multiples of four in the alphabet, from A (0) to 8 (60). Those in
  // the next line leave a remainder, such as Z (25) and _ (63).
  for (char last : std::string_view("AEIMQUYcgkosw048")) EXPECT_TRUE(is_base64url_32(head + last)) << last;
  for (char last : std::string_view("BDZafz19-_")) EXPECT_FALSE(is_base64url_32(head + last)) << last;
  EXPECT_TRUE(is_base64url_32("-_" + std::string(40, 'a') + "A"));
  // The length of 43 and the final A are right, so only the slash, which belongs to the standard
  // base64 alphabet, can cause the refusal.
  EXPECT_FALSE(is_base64url_32("/" + std::string(41, 'a') + "A"));
}

TEST(PairingProof, ComparisonNeedsEveryByteAndTheLength) {
  const std::string proof(v::client_proof);
  std::string last_differs = proof;
  // Picks a digit that surely differs and is still hex, whatever the vector ends in: here 6
  // becomes 0, and a 0 would become 1.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  EXPECT_TRUE(proofs_match(proof, proof));
  EXPECT_FALSE(proofs_match(proof, last_differs));
  // A common prefix must not count as a match; a comparison over the shorter length alone would
  // accept this text and the empty one.
  EXPECT_FALSE(proofs_match(proof, proof.substr(0, 63)));
  EXPECT_FALSE(proofs_match(proof, proof + "0"));
  EXPECT_FALSE(proofs_match(proof, ""));
}

TEST(PairingFingerprint, ShortForm) {
  struct Case {
    const char* what;
    std::string text;
    // A null pointer marks a text that must be refused. In the two long rows the limit counts the
    // spaces as well: 192 + 64 = 256 passes, 193 + 64 = 257 does not, though the digits are the
    // same.
    const char* expected;
  } cases[] = {
      {"plain", std::string(v::fingerprint), "86ad 9afb 262b ca8c"},
      {"colons and upper case",
       "86:AD:9A:FB:26:2B:CA:8C:56:58:10:59:77:D9:03:5F:D7:37:1A:42:9E:A7:3C:36:F7:56:E8:47:70:DC:43:56",
       "86ad 9afb 262b ca8c"},
      {"spaced", "86ad 9afb 262b ca8c 5658 1059 77d9 035f d737 1a42 9ea7 3c36 f756 e847 70dc 4356",
       "86ad 9afb 262b ca8c"},
      {"63 digits", std::string(v::fingerprint.substr(1)), nullptr},
      {"65 digits", std::string(v::fingerprint) + "0", nullptr},
      {"not hex", std::string(63, 'a') + "g", nullptr},
      {"256 units", std::string(192, ' ') + std::string(v::fingerprint), "86ad 9afb 262b ca8c"},
      {"257 units", std::string(193, ' ') + std::string(v::fingerprint), nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    auto shown = format_fingerprint(c.text);
    if (c.expected) {
      // Must stay an ASSERT, because the lines below dereference the result; it ends the whole
      // test, so later rows do not run.
      ASSERT_TRUE(shown) << c.what;
      // Four groups of four digits and three spaces make 19 characters.
      EXPECT_EQ(shown->size(), short_fingerprint_length);
      EXPECT_EQ(*shown, c.expected) << c.what;
    } else {
      EXPECT_FALSE(shown) << c.what;
    }
  }
}

}  // namespace
}  // namespace kd::manager
