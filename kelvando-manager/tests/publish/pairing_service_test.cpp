// Pairing on a publish state of its own: a code's creation and its failure, and a pairing whose keys.json
// cannot be saved (the new key is taken back and the code stays used up).
#include "publish/routes/pairing_service.hpp"
#include "publish/pairing_vectors.hpp"
#include "kd/time_text.hpp"
#include "log_capture.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

namespace v = testing;

TEST(PairingService, ACodeReplacesTheOldOneAndAFailingSourceLeavesTheSlotAlone) {
  PublishState state;
  state.fingerprint = std::string(v::fingerprint);
  v::CountingRandom random;
  auto first = create_pairing_code(state, std::ref(random));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->display.view(), "0123-4567-89AB");
  EXPECT_TRUE(state.lock()->pairing.holds_code());

  auto failed = create_pairing_code(state, v::failing_random);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kd::control::ControlError::of(kd::control::ErrorCode::internal, "Cannot create a code (no entropy)"));
  EXPECT_EQ(std::string_view(state.lock()->pairing.storage_for_test().data(), 12), "0123456789AB");
}

TEST(PairingService, AKeyThatCannotBeSavedIsTakenBackAndTheCodeIsUsedUp) {
  testing::TestDir dir;
  PublishState state;
  state.publish_folder = dir / "missing";
  state.fingerprint = std::string(v::fingerprint);
  state.server_id = std::string(v::server_id);
  state.lock()->pairing.replace(v::code, static_cast<std::int64_t>(unix_millis_now()) + 600'000);
  testing::LogCapture log;

  PairRequest request{std::string(v::client_proof), std::string(v::nonce), "Studio", "ws1", "ann"};
  auto paired = publish_pairing(state, request);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().code(), "internal");
  EXPECT_TRUE(state.lock()->keys.empty());
  EXPECT_FALSE(state.lock()->pairing.holds_code());
  EXPECT_NE(log.get().find("WARN Cannot save the IDE keys ("), std::string::npos) << log.get();
  EXPECT_EQ(log.get().find("IDE paired"), std::string::npos);
}

}  // namespace
}  // namespace kd::manager
