// The status text against the generic writer; revoking a key on a publish state of its own: the first record is stamped once, the key's stagings are
// ended through the staging hook, and a keys.json that cannot be written leaves the key revoked in memory.
#include "publish/control/publish_control.hpp"
#include "kd/control/json_line_writer.hpp"
#include "publish_fixture.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

// The status written straight as text reads exactly as the generic writer puts its value, over statuses
// with and without the optional parts and with texts that need escaping.
TEST(PublishStatusText, IsTheValueAsTheGenericWriterWritesIt) {
  KeyRecord plain{"00000000000000a1", "Studio", "ws1", "ann", {"publish"}, std::string(64, 'a'), 1, {}, {}};
  KeyRecord odd{"00000000000000a2", "Qu\"ote\\ \u00e9\u4e2d", "tab\there", "", {}, std::string(64, 'b'),
                -9007199254740991, 42, 9007199254740991};
  PublishStatus empty;
  PublishStatus full;
  full.enabled = true;
  full.port = 65535;
  full.listening = true;
  full.error = "Port 8446 is in use \"x\"\n";
  full.server_id = std::string(32, 'c');
  full.server_name = "Server \u00fc\x01";
  full.fingerprint = std::string(64, 'd');
  full.pairing_expires_ms = 1797678401173;
  full.pairing_cancelled_ms = 0;
  full.keys = {plain, odd, plain};
  full.can_manage = true;
  for (const PublishStatus* status : {&empty, &full}) {
    std::string expected;
    kd::control::append_json_value(expected, status->to_json(), kd::control::KeyOrder::sorted);
    EXPECT_EQ(status->to_text(), expected);
  }
}

TEST(RevokePublishKey, StampsTheFirstRecordOnceAndEndsTheKeysStagings) {
  testing::TestDir dir;
  PublishState state;
  state.publish_folder = dir.path;
  auto first = testing::make_key("00000000000000e1").record;
  auto twin = first;  // a second record with the same id stays as it was
  state.lock()->keys = {first, twin};
  std::vector<std::string> ended;
  state.remove_key_stagings = [&](std::string_view key_id) { ended.emplace_back(key_id); };

  auto revoked = revoke_publish_key(state, "00000000000000e1");
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->can_manage);
  const auto stamp = state.lock()->keys[0].revoked_ms;
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(state.lock()->keys[1].revoked_ms);
  ASSERT_TRUE(revoke_publish_key(state, "00000000000000e1"));
  EXPECT_EQ(state.lock()->keys[0].revoked_ms, stamp);
  EXPECT_EQ(ended, (std::vector<std::string>{"00000000000000e1", "00000000000000e1"}));
  EXPECT_NE(testing::read_file(dir / "keys.json").find("\"revokedMs\": " + std::to_string(*stamp)), std::string::npos);

  auto unknown = revoke_publish_key(state, "00000000000000E1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kd::control::ControlError::of(kd::control::ErrorCode::not_found, "No such IDE key"));
}

TEST(RevokePublishKey, AKeyListThatCannotBeSavedKeepsTheKeyRevokedInMemory) {
  testing::TestDir dir;
  PublishState state;
  state.publish_folder = dir / "missing";
  state.lock()->keys = {testing::make_key("00000000000000e2").record};
  bool ended = false;
  state.remove_key_stagings = [&](std::string_view) { ended = true; };

  auto revoked = revoke_publish_key(state, "00000000000000e2");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code(), kd::control::ErrorCode::internal);
  EXPECT_EQ(revoked.error().message().rfind("Cannot save the IDE keys (", 0), 0u) << revoked.error().message();
  EXPECT_TRUE(state.lock()->keys[0].revoked_ms);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace kd::manager
