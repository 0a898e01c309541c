// The IDE key check: its outcomes in order, the failure limiter, lastUsedMs and its saving, the scope,
// the active-key test and the keys.json writer.
#include "publish/routes/key_check.hpp"
#include "publish/state/publish_files.hpp"
#include "publish_fixture.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using testing::TestDir;

// Drives authorize_publish_key, is_key_active and save_keys_file against a PublishState whose
// publish folder is a test directory. A test puts key records into the locked state, sends an
// authorization text with a client address and a time of its choice, and compares the outcome
// code, the records in memory and keys.json on disk. Time is a parameter, so the one-minute saving
// rule needs no waiting. The failure counts live as long as the state, which is new for each test,
// so addresses need to differ only within one test.
constexpr std::int64_t now_ms = 1800000000000;

class KeyCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { state.publish_folder = dir.path; }
  // Replaces the list in memory only. Nothing is written here, so a keys.json found later comes
  // from the check itself. The lock is a temporary and is held until the assignment is done.
  void set_keys(std::vector<KeyRecord> keys) { state.lock()->keys = std::move(keys); }
  Result<AuthorizedKey, ApiError> check(const std::string& authorization, std::string_view client = "10.0.0.1",
                                        std::int64_t at = now_ms) {
    return authorize_publish_key(state, std::optional<std::string_view>(authorization), client, at);
  }
  static std::string code(const Result<AuthorizedKey, ApiError>& r) { return r ? "ok" : std::string(r.error().code()); }
  bool keys_file_written() const { return std::filesystem::exists(dir / "keys.json"); }

  // Declared before state and so destroyed after it: the state never outlives the directory object
  // its folder came from.
  TestDir dir;
  PublishState state;
};

TEST_F(KeyCheckTest, AnswersEachFailureInItsOrder) {
  auto good = testing::make_key("00000000000000a1");
  auto revoked = testing::make_key("00000000000000a2");
  revoked.record.revoked_ms = 1;
  auto no_scope = testing::make_key("00000000000000a3", "Viewer", {"view"});
  set_keys({good.record, revoked.record, no_scope.record});
  std::string wrong_secret = "KdKey " + good.record.key_id + ":" + testing::random_secret();

  struct Case {
    std::string authorization;
    std::string code;
  };
  // The rows from one address add up to five failures, and the missing header below makes a sixth,
  // well under the twenty that would turn answers into rate_limited. The revoked id with another
  // key's secret gets unauthorized, not key_revoked: only a caller who holds the secret learns
  // that the key was revoked.
  for (const Case& c : std::vector<Case>{
           {good.authorization(), "ok"},
           {"KdKey 00000000000000A1:" + good.secret, "unauthorized"},  // upper-case id
           {wrong_secret, "unauthorized"},
           {"KdKey 00000000000000ff:" + good.secret, "unauthorized"},  // unknown id
           {"KdKey " + revoked.record.key_id + ":" + good.secret, "unauthorized"},
           {revoked.authorization(), "key_revoked"},
           {no_scope.authorization(), "forbidden"},
       })
    EXPECT_EQ(code(check(c.authorization, "10.0.0.9")), c.code) << c.authorization;
  EXPECT_EQ(code(authorize_publish_key(state, std::nullopt, "10.0.0.9", now_ms)), "unauthorized");
  auto ok = check(good.authorization());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->key_id, good.record.key_id);
  EXPECT_EQ(ok->key_name, "Test IDE");
  EXPECT_EQ(ok->scopes, std::vector<std::string>{"publish"});
}

TEST_F(KeyCheckTest, TwentyFailuresLimitTheAddressAloneUntilTheyAge) {
  auto good = testing::make_key("00000000000000b1");
  set_keys({good.record});
  // The twentieth failure is still answered as unauthorized. The next request is refused although
  // its key is good, so the limiter is asked before the key is looked at.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(code(check("KdKey nonsense", "10.0.0.2")), "unauthorized");
  EXPECT_EQ(code(check(good.authorization(), "10.0.0.2")), "rate_limited");
  EXPECT_EQ(code(check(good.authorization(), "10.0.0.3")), "ok");
  // Forbidden keys are not failures.
  auto viewer = testing::make_key("00000000000000b2", "Viewer", {"view"});
  set_keys({good.record, viewer.record});
  // Twenty-five is past the limit of twenty, so if forbidden answers were counted, the last of
  // these and the good key after them would get rate_limited.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(code(check(viewer.authorization(), "10.0.0.4")), "forbidden");
  EXPECT_EQ(code(check(good.authorization(), "10.0.0.4")), "ok");
}

TEST_F(KeyCheckTest, SavesLastUsedOnlyAfterMoreThanAMinute) {
  auto key = testing::make_key("00000000000000c1");
  // Exactly 60000 ms before the check. The limit is strict, so this use moves the time in memory
  // but writes no file.
  key.record.last_used_ms = now_ms - 60000;
  set_keys({key.record});
  ASSERT_TRUE(check(key.authorization()));
  EXPECT_FALSE(keys_file_written());
  EXPECT_EQ(state.lock()->keys[0].last_used_ms, now_ms);  // in memory it always moves

  // The first check moved the time in memory to now_ms, so this one is 60001 ms later, one past
  // the limit, and the file is written.
  ASSERT_TRUE(check(key.authorization(), "10.0.0.1", now_ms + 60001));
  ASSERT_TRUE(keys_file_written());
  auto saved = parse_keys_file(testing::read_file(dir / "keys.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)[0].last_used_ms, now_ms + 60001);

  // A key without the scope still has its use recorded.
  auto viewer = testing::make_key("00000000000000c2", "Viewer", {"view"});
  set_keys({viewer.record});
  EXPECT_EQ(code(check(viewer.authorization())), "forbidden");
  saved = parse_keys_file(testing::read_file(dir / "keys.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)[0].last_used_ms, now_ms);
}

TEST_F(KeyCheckTest, AFailedSaveOnlyWarns) {
  // Neither this folder nor its parent exists. The caller's key is good, so trouble with recording
  // its use must not turn into a refusal.
  state.publish_folder = dir / "missing" / "folder";
  auto key = testing::make_key("00000000000000d1");
  set_keys({key.record});
  EXPECT_TRUE(check(key.authorization()));
}

TEST_F(KeyCheckTest, ActiveMeansTheFirstRecordOfTheIdIsActive) {
  auto first = testing::make_key("00000000000000e1");
  first.record.revoked_ms = 3;
  // A copy with the same id and the same secret, differing only in not being revoked. A lookup
  // that went on to a later match would let the key in.
  auto second = first;
  second.record.revoked_ms.reset();
  auto other = testing::make_key("00000000000000e2");
  set_keys({first.record, second.record, other.record});
  EXPECT_FALSE(is_key_active(state, "00000000000000e1"));
  EXPECT_TRUE(is_key_active(state, "00000000000000e2"));
  EXPECT_FALSE(is_key_active(state, "00000000000000e3"));
  // The key check agrees: the first record decides.
  EXPECT_EQ(code(check(second.authorization())), "key_revoked");
}

TEST_F(KeyCheckTest, AnOlderCopyNeverReplacesANewerOne) {
  auto a = testing::make_key("00000000000000f1");
  auto b = testing::make_key("00000000000000f2");
  // The last argument orders the copies of the list. Copy 1 arrives after copy 2: the call
  // succeeds but leaves both records in the file, so a slow writer cannot undo a newer save. Copy
  // 3 is newer and replaces them.
  ASSERT_TRUE(save_keys_file(state, {a.record, b.record}, 2));
  ASSERT_TRUE(save_keys_file(state, {a.record}, 1));
  auto saved = parse_keys_file(testing::read_file(dir / "keys.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  ASSERT_TRUE(save_keys_file(state, {b.record}, 3));
  saved = parse_keys_file(testing::read_file(dir / "keys.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].key_id, b.record.key_id);
}

}  // namespace
}  // namespace kd::manager
