// The restart delays after exits on their own, and the IDE monitor proof.
#include "supervisor/monitor_token.hpp"
#include "supervisor/restart_backoff.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;

TEST(RestartBackoff, ShortRunsDoubleTheDelayUpToAMinuteAndALongRunStartsAgain) {
  struct Step {
    std::chrono::nanoseconds ran_for;
    std::chrono::seconds delay;
  };
  const Step steps[] = {{10s, 2s},  {10s, 4s},  {10s, 8s},   {10s, 16s},  {10s, 32s},
                        {10s, 60s}, {10s, 60s}, {300s, 2s},  {299s + 900ms, 4s}, {1h, 2s}};
  RestartBackoff backoff;
  for (const auto& step : steps) EXPECT_EQ(backoff.next_delay(step.ran_for), step.delay) << step.ran_for.count();
  // A Start or Restart command: the next exit waits 2 s.
  backoff.reset();
  EXPECT_EQ(backoff.next_delay(1s), 2s);
}

TEST(MonitorProof, OnlyTheProofOfTheTokenForThatPortIsAccepted) {
  auto token = make_monitor_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(make_monitor_token(), token);

  auto proof = monitor_proof(*token, 8765);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(verify_monitor_proof(*token, 8765, *proof));
  EXPECT_FALSE(verify_monitor_proof(*token, 8766, *proof));
  EXPECT_FALSE(verify_monitor_proof(*make_monitor_token(), 8765, *proof));
  EXPECT_FALSE(verify_monitor_proof(*token, 8765, proof->substr(1)));
  EXPECT_FALSE(verify_monitor_proof("not hex", 8765, *proof));

  // HMAC-SHA-256 keyed with the token's bytes over the label, one zero byte and the port's digits.
  EXPECT_EQ(monitor_proof("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 8765),
            "99a347a6faa86e198b19dc9b867c5b07589e959b70f4c312327e27366ed4b7bd");
}

}  // namespace
}  // namespace kd::manager
