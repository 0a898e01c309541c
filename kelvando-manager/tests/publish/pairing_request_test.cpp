// Pairing request bodies: the one valid shape and the refused ones, each refused as a whole.
#include "publish/keys/pair_request.hpp"
#include "publish/pairing_vectors.hpp"

#include "kd/json_parse.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kd::manager {
namespace {

using testing::client_proof;
using testing::nonce;

// A body with the given members in place of the defaults; a member given as "" is left out.
std::string body(std::string_view proof = client_proof, std::string_view nonce_text = nonce,
                 std::string_view key_name = "\"Studio\"", std::string_view extra = "") {
  // Doubled braces print as single ones. The proof and nonce get their quotes here, but key_name
  // is inserted as raw JSON, so a caller passes its own quotes, or 7 or null for a wrong type.
  // Text in extra must begin with its own comma.
  return fmt::format(R"({{"proof":"{}","nonce":"{}","keyName":{},"machine":"ws1","user":"ann"{}}})", proof, nonce_text,
                     key_name, extra);
}

// Text that is not JSON gives the same empty result as a refused body. A new row for the refusals
// must therefore be well-formed JSON, or it passes without reaching parse_pair_request.
std::optional<PairRequest> parse_text(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return parse_pair_request(*value);
}

TEST(PairRequest, ReadsTheFiveMembers) {
  auto request = parse_text(body());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->proof, client_proof);
  EXPECT_EQ(request->nonce, nonce);
  EXPECT_EQ(request->key_name, "Studio");
  EXPECT_EQ(request->machine, "ws1");
  EXPECT_EQ(request->user, "ann");
}

TEST(PairRequest, RefusedBodies) {
  // The same digits as the valid proof, so only their case can be the reason for the refusal.
  const std::string upper_proof = "290DCE2186F8655A6BFB656CB4610F3D6B1F47AFB89E8EF5E306B136A4175956";
  // B sets one of the two spare bits in the last character, so the length and the alphabet are
  // still right.
  const std::string nonce_b = std::string(nonce.substr(0, 42)) + "B";
  struct Case {
    const char* what;
    // The row with usr has five members, so a count alone would let it through. The doubled
    // backslashes leave a JSON escape in the body, which the parser turns into the character
    // before the label is judged.
    std::string text;
  } cases[] = {
      {"a sixth key", body(client_proof, nonce, "\"Studio\"", ",\"extra\":\"x\"")},
      {"a missing key", R"({"proof":"a","nonce":"b","keyName":"c","machine":"d"})"},
      {"five keys, one unknown",
       fmt::format(R"({{"proof":"{}","nonce":"{}","keyName":"S","machine":"m","usr":"u"}})", client_proof, nonce)},
      {"a number", body(client_proof, nonce, "7")},
      {"null", body(client_proof, nonce, "null")},
      {"an upper-case proof", body(upper_proof)},
      {"a short proof", body(client_proof.substr(1))},
      {"a nonce ending in B", body(client_proof, nonce_b)},
      {"a padded nonce", body(client_proof, std::string(nonce) + "=")},
      {"a nonce with +", body(client_proof, "+" + std::string(nonce.substr(1)))},
      {"a 65-character keyName", body(client_proof, nonce, "\"" + std::string(65, 'k') + "\"")},
      {"a trailing space", body(client_proof, nonce, "\"Studio \"")},
      {"a zero-width space", body(client_proof, nonce, "\"Stu\\u200bdio\"")},
      {"a right-to-left override", body(client_proof, nonce, "\"\\u202eoidutS\"")},
      {"a decomposed accent", body(client_proof, nonce, "\"Cafe\\u0301\"")},
      {"an empty machine", fmt::format(R"({{"proof":"{}","nonce":"{}","keyName":"S","machine":"","user":"u"}})",
                                       client_proof, nonce)},
      {"an array", "[1,2,3,4,5]"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_text(c.text)) << c.what;
}

// The other side of the length limits: 64 characters for keyName, where 65 are refused above, and
// 128 each for machine and user. All three are at their longest in one body, so the limits hold
// for each member and not for their sum.
TEST(PairRequest, LongestNamesAreAccepted) {
  const std::string text = fmt::format(R"({{"proof":"{}","nonce":"{}","keyName":"{}","machine":"{}","user":"{}"}})",
                                       client_proof, nonce, std::string(64, 'k'), std::string(128, 'm'),
                                       std::string(128, 'u'));
  EXPECT_TRUE(parse_text(text));
}

}  // namespace
}  // namespace kd::manager
