// The API key reader through whole loads: kept keys, each refused cell, repeated ids and the row limit.
#include "row_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::sql_text;
using fixture::test_id;

// 64 lowercase hex digits for 32 bytes. Neighbouring bytes differ, so a shifted or swapped digit
// pair would show in the checks of single bytes.
const std::string good_hash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Each field holds a piece of SQL, quotes included, not a plain value. That lets a case store a
// number, a string or another literal in any column, but text must bring its own quotes or go
// through sql_text.
struct KeyRow {
  std::string id = "'" + test_id("ak", 1) + "'";
  std::string name = "'Line 1 reader'";
  std::string enabled = "1";
  std::string hash = "'" + good_hash + "'";
  std::string ips = "'[\"10.0.0.0/8\", \"::1\"]'";
};

std::string insert(const KeyRow& k, int sort = 0) {
  return fmt::format(
      "INSERT INTO api_keys (id, name, enabled, hash, prefix, allowed_ips, created_at, sort_order) "
      "VALUES ({}, {}, {}, {}, 'kdk_', {}, 0, {});",
      k.id, k.name, k.enabled, k.hash, k.ips, sort);
}

const std::string key_path = "api_keys." + test_id("ak", 1);

TEST(ApiKeys, MainPath) {
  auto r = load_rows(insert(KeyRow{}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->apiKeys.size(), 1u);
  const ApiKey& k = r->apiKeys[0];
  EXPECT_EQ(k.id, test_id("ak", 1));
  EXPECT_EQ(k.name, "Line 1 reader");
  EXPECT_TRUE(k.enabled);
  EXPECT_EQ(k.hash[0], 0x00);
  EXPECT_EQ(k.hash[1], 0x11);
  // Two digits make one byte, so byte 15 comes from digits 30 and 31, "ff", the end of the first
  // half.
  EXPECT_EQ(k.hash[15], 0xff);
  EXPECT_EQ(k.allowedIps, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
}

TEST(ApiKeys, RefusedRows) {
  std::string upper = good_hash;
  // Position 10 holds a '5'. The 'A' put there is a hex digit too, so the hash is refused for its
  // case, not for a foreign character.
  upper[10] = 'A';
  std::string ips32 = "[";
  for (int i = 0; i < 32; ++i) ips32 += fmt::format("{}\"{}\"", i ? "," : "", std::string(49, 'a'));
  // The list of 33 is copied before the closing bracket is added to the list of 32; swapping these
  // two lines would give broken JSON instead of one entry too many.
  const std::string ips33 = ips32 + ",\"x\"]";
  ips32 += "]";
  struct Case {
    std::string column;
    std::string value;
    bool accepted;
  };
  // The hash is tried with 63 and 65 digits. The list takes 32 entries of 49 characters, while a
  // 33rd entry or a 50th character refuses the key. Entries are not checked to be addresses: "not
  // an address" is kept.
  const Case cases[] = {
      {"hash", sql_text(upper), false},
      {"hash", sql_text(good_hash.substr(1)), false},
      {"hash", sql_text(good_hash + "0"), false},
      {"enabled", "2", false},
      {"enabled", "1.5", false},
      {"enabled", "'1x'", false},  // '1' itself is stored as the integer by the column's affinity
      {"enabled", "0", true},
      {"ips", "'[]'", true},
      {"ips", sql_text(ips32), true},
      {"ips", sql_text(ips33), false},
      {"ips", "'[1]'", false},
      {"ips", sql_text("[\"" + std::string(50, 'a') + "\"]"), false},
      {"ips", "'[\"not an address\"]'", true},
      {"ips", "'{}'", false},
      {"name", "''", false},
      {"id", sql_text(test_id("ak", 1).substr(0, 28)), false},
  };
  for (const Case& c : cases) {
    KeyRow k;
    if (c.column == "hash") k.hash = c.value;
    if (c.column == "enabled") k.enabled = c.value;
    if (c.column == "ips") k.ips = c.value;
    if (c.column == "name") k.name = c.value;
    if (c.column == "id") k.id = c.value;
    auto r = load_rows(insert(k));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->apiKeys.size(), c.accepted ? 1u : 0u) << c.column << " " << c.value;
    std::vector<Problem> expected;
    // The id case stores an id one character short, and the warning must quote that stored id
    // instead of the usual one.
    const std::string path = c.column == "id" ? "api_keys." + test_id("ak", 1).substr(0, 28) : key_path;
    if (!c.accepted) expected.push_back({path, "Invalid API key; it is not accepted"});
    EXPECT_EQ(r->warnings, expected) << c.column << " " << c.value;
  }
}

TEST(ApiKeys, UpperCaseHashIsRefusedAtTheRowPath) {
  KeyRow k;
  k.hash = sql_text("00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff");
  auto r = load_rows(insert(k));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{key_path, "Invalid API key; it is not accepted"}}));
}

TEST(ApiKeys, BrokenJsonWarnsTwice) {
  KeyRow k;
  k.ips = "'[\"a\",'";
  k.enabled = "5";  // the list is read even after a refused cell
  auto r = load_rows(insert(k));
  ASSERT_TRUE(r);
  // Broken JSON in the list does not fail the load. It gives a warning at the column first and
  // then the general one at the row, and vector equality fixes that order.
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{key_path + ".allowed_ips", "Invalid JSON"},
                                               {key_path, "Invalid API key; it is not accepted"}}));
}

TEST(ApiKeys, RowLimit) {
  auto keys = [](unsigned count) {
    // All rows share one hash and still load without warnings, so a repeated hash is no reason for
    // refusal. The columns left out, enabled and allowed_ips, take defaults that the reader
    // accepts.
    return fixture::generated_rows("api_keys", count, "id, name, hash, prefix, created_at, sort_order",
                                   "'ak_' || printf('%026d', i), 'Key ' || i, '" + good_hash + "', 'kdk_', 0, i");
  };
  auto r = load_rows(keys(200));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->apiKeys.size(), 200u);
  EXPECT_TRUE(r->warnings.empty());
  r = load_rows(keys(201));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->apiKeys.size(), 200u);
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{"api_keys", "More than 200 API keys; the rest are ignored"}}));
}

}  // namespace
}  // namespace kd::project
