// The publish folder's files: the bounded reader, the settings, server id and keys records.
#include "publish/keys/key_record.hpp"
#include "publish/state/publish_files.hpp"
#include "publish_fixture.hpp"
#include "test_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace kd::manager {
namespace {

using testing::TestDir;
namespace fs = std::filesystem;

// The reader has three results: an error, success without a file, and the text. The limit is
// inclusive, so 16 bytes pass a limit of 16 and 17 do not.
TEST(ReadFileLimited, AcceptsUpToTheLimitAndRefusesWhatIsNoFile) {
  TestDir dir;
  testing::write_file(dir / "exact", std::string(16, 'x'));
  testing::write_file(dir / "over", std::string(17, 'x'));
  fs::create_directory(dir / "folder");
  // The link's target would be accepted by itself, so the refusal below shows that the link is
  // judged and not followed.
  fs::create_symlink(dir / "exact", dir / "link");

  auto exact = read_file_limited(dir / "exact", 16);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(**exact, std::string(16, 'x'));
  auto absent = read_file_limited(dir / "absent", 16);
  // A file that does not exist is no error: the outer result holds and the inner one is empty,
  // which lets a caller tell a first start from an unreadable file.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"over", (dir / "over").string() + " is too large"},
                        Case{"folder", (dir / "folder").string() + " is not a file"},
                        Case{"link", (dir / "link").string() + " is not a file"}}) {
    auto r = read_file_limited(dir / c.name, 16);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(PublishFiles, AreWrittenForTheirOwnerOnly) {
  TestDir dir;
  ASSERT_TRUE(write_publish_file(dir / "keys.json", "{}"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "keys.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(dir / "keys.json"), "{}");
}

// The settings are read from an object with exactly the two members, or from an array in the order
// enabled, port. A missing, unknown or repeated member, a wrong type or a port above 65535 refuses
// the whole text.
TEST(PublishSettingsRecord, TakesTheObjectOrThePairAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
    bool enabled;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"enabled":true,"port":9000})", true, true, 9000},
           {R"([false,0])", true, false, 0},
           {R"({"enabled":true,"port":9000,"extra":1})", false, false, 0},
           {R"({"enabled":true})", false, false, 0},
           {R"({"enabled":true,"port":70000})", false, false, 0},
           {R"({"enabled":true,"enabled":false,"port":1})", false, false, 0},
           {R"([true])", false, false, 0},
           {R"({"enabled":"yes","port":1})", false, false, 0},
       }) {
    auto s = parse_publish_settings(c.text);
    // Must be an ASSERT: the lines below dereference the result whenever the case expects success.
    ASSERT_EQ(bool(s), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s->enabled, c.enabled) << c.text;
    EXPECT_EQ(s->port, c.port) << c.text;
  }
}

TEST(ServerFileRecord, ReadsBothFormsAndWritesThePrettyObject) {
  std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(*parse_server_file(server_file_text(id)), id);
  EXPECT_EQ(server_file_text(id), "{\n  \"serverId\": \"" + id + "\"\n}");
  // Parsing checks only that there is a string. Whether it has the form of an id, 32 lower-case
  // hex characters, is a separate question for is_server_id.
  EXPECT_EQ(*parse_server_file("[\"x\"]"), "x");
  EXPECT_FALSE(parse_server_file("{\"serverId\":1}"));
  EXPECT_FALSE(parse_server_file("not json"));
  EXPECT_TRUE(is_server_id(id));
  EXPECT_FALSE(is_server_id(id.substr(1)));
  EXPECT_FALSE(is_server_id("0123456789ABCDEF0123456789abcdef"));
}

TEST(KeysFile, KeepsWellFormedRecordsUpTo256) {
  std::vector<KeyRecord> records;
  // The ids are the index as 16 hex digits, so every record is distinct and can be traced back to
  // its place.
  for (int i = 0; i < 300; ++i) records.push_back(testing::make_key(fmt::format("{:016x}", i)).record);
  records[3].key_id = "ABCDEF0123456789";  // upper case: dropped, the rest still load
  records[5].secret_sha256 = "short";
  auto keys = parse_keys_file(testing::keys_json_text(records));
  ASSERT_TRUE(keys) << keys.error().text();
  // The cap counts the records kept, not those read: 298 of the 300 are well formed and the first
  // 256 of them stay. With 3 and 5 dropped, places 3 and 4 hold records 4 and 6, and the last
  // place, 255, holds record 255 + 2 = 257.
  ASSERT_EQ(keys->size(), max_key_records);
  EXPECT_EQ((*keys)[3].key_id, records[4].key_id);
  EXPECT_EQ((*keys)[4].key_id, records[6].key_id);
  EXPECT_EQ(keys->back().key_id, records[257].key_id);
}

TEST(KeysFile, ReadsOptionalTimesAndRefusesUnknownKeys) {
  auto k = testing::make_key("00000000000000aa").record;
  nlohmann::json record = testing::key_json(k);
  record.erase("lastUsedMs");
  record.erase("revokedMs");
  // A version other than 1 does not stop the file from loading, and a time left out reads the same
  // as a null one.
  auto keys = parse_keys_file(nlohmann::json{{"version", 7}, {"keys", {record}}}.dump());
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_FALSE((*keys)[0].last_used_ms);
  EXPECT_TRUE((*keys)[0].active());

  auto as_pair = parse_keys_file(nlohmann::json::array({1, {testing::key_json(k)}}).dump());
  ASSERT_TRUE(as_pair);
  EXPECT_EQ(as_pair->size(), 1u);

  // An unknown member refuses the whole file, whereas a known member with a malformed value, as in
  // the test above, costs only its own record.
  record["extra"] = true;
  EXPECT_FALSE(parse_keys_file(nlohmann::json{{"version", 1}, {"keys", {record}}}.dump()));
  EXPECT_FALSE(parse_keys_file(R"({"version":1})"));
  EXPECT_FALSE(parse_keys_file(R"({"version":1,"keys":[],"more":1})"));
}

TEST(KeysFile, WritesEveryFieldInOrderWithNullTimes) {
  EXPECT_EQ(*keys_file_text({}), "{\n  \"version\": 1,\n  \"keys\": []\n}");
  auto k = testing::make_key("00000000000000bb").record;
  k.revoked_ms = 5;
  std::string text = *keys_file_text({k});
  auto back = parse_keys_file(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // Equality after writing and reading back covers every compared field, so a field added to only
  // one of the two sides shows up here.
  EXPECT_EQ((*back)[0], k);
  EXPECT_LT(text.find("\"keyId\""), text.find("\"keyName\""));
  EXPECT_LT(text.find("\"createdMs\""), text.find("\"lastUsedMs\": null"));
  EXPECT_NE(text.find("\"revokedMs\": 5"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

// The secret's hash must never reach a reader of the public form. The sorted order is part of the
// text too: createdMs comes first and revokedMs stands before scopes.
TEST(PublicKeyForm, LeavesOutTheSecretHashAndSortsItsKeys) {
  auto k = testing::make_key("00000000000000cc").record;
  std::string text = public_key_json(k).dump();
  EXPECT_EQ(text.find("secretSha256"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"createdMs\":", 0), 0u);
  EXPECT_LT(text.find("\"revokedMs\""), text.find("\"scopes\""));
}

TEST(KeyListRemovals, KeepTheOrderOfTheOthers) {
  std::vector<KeyRecord> keys;
  for (auto id : {"a", "b", "a", "c"}) {
    KeyRecord k;
    k.key_id = id;
    keys.push_back(k);
  }
  // Hands back the removed record and leaves a, a, c. Removal by id then takes both records named
  // a, not just the first.
  KeyRecord second = remove_key_at(keys, 1);
  EXPECT_EQ(second.key_id, "b");
  remove_key_by_id(keys, "a");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_id, "c");
}

TEST(AuthorizationHeader, FollowsTheKeyGrammarByteForByte) {
  std::string id = "0123456789abcdef";
  // 43 base64url characters carry 258 bits, two more than the 32 bytes need, so the last character
  // must have its two low bits clear. The value of w is 48 and passes; B is 1 and fails below.
  std::string secret = std::string(42, 'A') + "w";
  std::string good = "KdKey " + id + ":" + secret;
  auto parsed = parse_key_header(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, id);
  EXPECT_EQ(parsed->secret, secret);
  // Each text departs from the good header in a single way. The good one is 6 + 16 + 1 + 43 = 66
  // characters long, so both one more and one fewer are refused, as is an empty value.
  for (const std::string& bad : {
           std::string("kdkey ") + id + ":" + secret,            // scheme case
           std::string("KdKey  ") + id + ":" + secret,           // two spaces
           std::string("KdKey ") + "0123456789ABCDEF:" + secret,  // upper-case id
           std::string("KdKey ") + id + ";" + secret,             // no colon
           std::string("KdKey ") + id + ":" + std::string(42, 'A') + "B",  // not a canonical last character
           std::string("KdKey ") + id + ":" + std::string(42, 'A') + "+",  // not base64url
           good + "A",
           good.substr(0, 65),
           std::string(),
       })
    EXPECT_FALSE(parse_key_header(bad)) << bad;
}

}  // namespace
}  // namespace kd::manager
