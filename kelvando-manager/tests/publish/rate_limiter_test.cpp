// The sliding-window limiter: the limit, what a refusal records, ageing and the purge of idle clients.
#include "publish/base/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiter, RefusesBeyondTheLimitAndRecordsOneRefusalOnly) {
  RateLimiter limiter;
  auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.check_and_record("a", 10, t0));
  EXPECT_FALSE(limiter.check_and_record("a", 10, t0));  // recorded as the eleventh
  EXPECT_FALSE(limiter.check_and_record("a", 10, t0));  // not recorded
  EXPECT_TRUE(limiter.check_and_record("b", 10, t0));
  // 59.9 s is still within the window; at 60 s every event has aged out.
  EXPECT_FALSE(limiter.check_and_record("a", 10, t0 + 59900ms));
  EXPECT_TRUE(limiter.check_and_record("a", 10, t0 + 60s));
}

TEST(RateLimiter, AllowRecordsNothingWhenItRefuses) {
  RateLimiter limiter;
  auto t0 = Clock::now();
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(limiter.allow("a", 30, t0 + std::chrono::seconds(i)));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.allow("a", 30, t0 + 30s));
  EXPECT_TRUE(limiter.allow("a", 30, t0 + 60s));  // the first aged out; the refusals left nothing
  EXPECT_FALSE(limiter.allow("a", 30, t0 + 60s));
}

TEST(RateLimiter, IsLimitedCountsWithoutRecording) {
  RateLimiter limiter;
  auto t0 = Clock::now();
  EXPECT_FALSE(limiter.is_limited("a", 2, t0));
  EXPECT_EQ(limiter.clients(), 0u);
  limiter.check_and_record("a", 2, t0);
  limiter.check_and_record("a", 2, t0);
  EXPECT_TRUE(limiter.is_limited("a", 2, t0 + 10s));
  EXPECT_FALSE(limiter.is_limited("a", 2, t0 + 60s));
  // An instant later than now counts as new.
  limiter.check_and_record("b", 2, t0 + 5s);
  limiter.check_and_record("b", 2, t0 + 5s);
  EXPECT_TRUE(limiter.is_limited("b", 2, t0));
}

TEST(RateLimiter, PurgesIdleClientsOnlyAboveTenThousand) {
  RateLimiter limiter;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < RateLimiter::purge_above_clients; ++i) limiter.check_and_record(fmt::format("c{}", i), 10, t0);
  limiter.check_and_record("fresh", 10, t0 + 61s);
  EXPECT_EQ(limiter.clients(), RateLimiter::purge_above_clients + 1);  // not above the bound before this call
  limiter.check_and_record("later", 10, t0 + 62s);
  EXPECT_EQ(limiter.clients(), 2u);
}

}  // namespace
}  // namespace kd::manager
