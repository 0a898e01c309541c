// Pairing codes: the alphabet mapping of random bytes, a new code's form and lifetime, the reading of typed
// codes and the display form.
#include "publish/keys/pairing_code.hpp"
#include "publish/pairing_vectors.hpp"
#include "kd/json_parse.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kd::manager {
namespace {

// Follows a pairing code from random bytes to the text a user sees and types. Twelve bytes become
// twelve letters of a 32-letter alphabet; issuing adds the expiry and the hyphenated display form,
// and normalising brings typed text back to the plain twelve letters. The random source is passed
// in as a function, so the tests can use the system generator, one that fails, or one that counts
// upwards and makes the code predictable.
TEST(PairingCode, BytesMapThroughTheirLowFiveBits) {
  // The alphabet skips I, so 17 gives H and 18 gives J. 31 and 63 share their low five bits and
  // both give Z. Eight byte values lead to each letter, so random bytes favour none.
  PairingCodeBytes bytes{0, 1, 9, 10, 17, 18, 31, 32, 63, 200, 224, 255};
  // 200 = 0b11001000 -> 8; 224 -> 0; 255 -> 31
  EXPECT_EQ(pairing_code_from_bytes(bytes).view(), "019AHJZ0Z80Z");
}

TEST(PairingCode, IssuedCodesAreTwelveAlphabetCharactersValidTenMinutes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto issued = issue_pairing_code(1'000'000, system_random_fill);
    ASSERT_TRUE(issued);
    const std::string_view code = issued->code.view();
    ASSERT_EQ(code.size(), 12u);
    for (char c : code) EXPECT_NE(pairing_code_alphabet.find(c), std::string_view::npos) << code;
    EXPECT_EQ(issued->display.view(), std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4, 4)) + "-" +
                                          std::string(code.substr(8, 4)));
    // The start time of 1,000,000 plus ten minutes, which are 600,000 ms.
    EXPECT_EQ(issued->expires_ms, 1'600'000);
    seen.insert(std::string(code));
  }
  // Twelve letters of 32 allow 2^60 codes, so a repeat among fifty would point to a broken
  // generator and not to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PairingCode, GeneratorFailureIsTheCreateError) {
  auto issued = issue_pairing_code(0, testing::failing_random);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().text(), "Cannot create a code (no entropy)");
}

TEST(PairingCode, TypedCodesNormalise) {
  struct Case {
    std::string typed;
    const char* expected;  // null: refused
  } cases[] = {
      {"7K3M9QX2WD4P", "7K3M9QX2WD4P"},
      {"7k3m-9qx2-wd4p", "7K3M9QX2WD4P"},
      {"  7K3M 9QX2 -- WD4P  ", "7K3M9QX2WD4P"},
      {"ILO0-1111-0000", "110011110000"},
      {"iLo0 1111 0000", "110011110000"},
      {"7K3M-9QX2-WD4U", nullptr},   // U is not a code letter
      {"7K3M-9QX2-WD4", nullptr},    // eleven
      {"7K3M-9QX2-WD4PP", nullptr},  // thirteen
      {"7K3M_9QX2_WD4P", nullptr},   // other punctuation
      {"7K3M\t9QX2WD4P", nullptr},   // a tab
      {"7K3M9QX2WD4\xC3\x9F", nullptr},  // a non-ASCII letter
      {"7K3M9QX2WD4~", nullptr},
      {"", nullptr},
      {"    ----    ", nullptr},
      {std::string(52, ' ') + "7K3M9QX2WD4P", "7K3M9QX2WD4P"},  // 64 units
      {std::string(53, ' ') + "7K3M9QX2WD4P", nullptr},         // 65 units
  };
  for (const auto& c : cases) {
    auto normal = normalize_pairing_code(c.typed);
    if (c.expected) {
      ASSERT_TRUE(normal) << c.typed;
      EXPECT_EQ(normal->view(), c.expected) << c.typed;
    } else {
      EXPECT_FALSE(normal) << c.typed;
    }
  }
}

TEST(PairingCode, DisplayFormGroupsTheNormalisedCode) {
  // Typed text is normalised before it is grouped, so small letters are fine, and a text that is
  // no full code gives nothing instead of a partial display.
  auto shown = pairing_code_display("7k3m9qx2wd4p");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->view(), "7K3M-9QX2-WD4P");
  EXPECT_FALSE(pairing_code_display("7K3M"));
}

TEST(PairingCode, ShownWithTheFingerprint) {
  testing::CountingRandom random;
  // Passed by reference so that the test's own generator is used and not a copy. Its bytes count
  // up from 0, which makes the code 0123456789AB, and the expiry is 5 + 600,000.
  auto issued = issue_pairing_code(5, std::ref(random));
  ASSERT_TRUE(issued);
  auto text = pairing_code_text(*issued, testing::fingerprint);
  EXPECT_TRUE(kd::json::parse(text)) << text;
  EXPECT_EQ(text, "{\"code\":\"0123-4567-89AB\",\"expiresMs\":600005,\"fingerprint\":\"" +
                       std::string(testing::fingerprint) + "\",\"fingerprintShort\":\"86ad 9afb 262b ca8c\"}");
  // A fingerprint that cannot be shortened leaves the short form empty; the rest of the text is
  // still produced.
  auto no_short = pairing_code_text(*issued, "not a fingerprint");
  EXPECT_NE(no_short.find("\"fingerprintShort\":\"\""), std::string::npos);
}

}  // namespace
}  // namespace kd::manager
