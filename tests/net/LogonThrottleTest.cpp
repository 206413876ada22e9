#include "net/LogonThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace flk::net {
namespace {

using namespace std::chrono_literals;
using Clock = LogonThrottle::Clock;

const Clock::time_point kStart = Clock::now();

// Fails one logon of `aPeer` at `aNow` after taking its turn; false when
// the turn was not free.
bool FailAt(LogonThrottle& aThrottle, const std::string& aPeer, Clock::time_point aNow) {
  if (aThrottle.TakeTurn(aPeer, aNow)) return false;
  aThrottle.Failed(aPeer, aNow);
  return true;
}

TEST(LogonThrottleTest, EachFailureDoublesTheWaitUpToTheBound) {
  LogonThrottle throttle;
  const Clock::duration expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms,
                                      12800ms, 25600ms, 30s, 30s};
  Clock::time_point now = kStart;
  for (const Clock::duration delay : expected) {
    ASSERT_TRUE(FailAt(throttle, "192.0.2.1", now));
    EXPECT_EQ(throttle.Delay("192.0.2.1"), delay);
    // Not a moment before the wait is over.
    EXPECT_EQ(throttle.TakeTurn("192.0.2.1", now + delay - 1ms), now + delay);
    now += delay;
  }
}

TEST(LogonThrottleTest, SuccessEndsTheWait) {
  LogonThrottle throttle;
  ASSERT_TRUE(FailAt(throttle, "192.0.2.1", kStart));
  ASSERT_TRUE(FailAt(throttle, "192.0.2.1", kStart + 100ms));
  ASSERT_FALSE(throttle.TakeTurn("192.0.2.1", kStart + 300ms));
  throttle.Succeeded("192.0.2.1");
  EXPECT_EQ(throttle.Delay("192.0.2.1"), Clock::duration::zero());
  EXPECT_EQ(throttle.Size(), 0u);
  EXPECT_FALSE(throttle.TakeTurn("192.0.2.1", kStart + 300ms));
  // The next failure starts from the first wait again.
  throttle.Failed("192.0.2.1", kStart + 300ms);
  EXPECT_EQ(throttle.Delay("192.0.2.1"), 100ms);
}

// Connections in parallel get their turns one after the other, however
// many ask at once.
TEST(LogonThrottleTest, ParallelLogonsOfOneAddressTakeTurns) {
  LogonThrottle throttle;
  EXPECT_FALSE(throttle.TakeTurn("192.0.2.1", kStart));
  // The first is still being checked: the others wait for it.
  EXPECT_EQ(throttle.TakeTurn("192.0.2.1", kStart), kStart + 100ms);
  EXPECT_EQ(throttle.TakeTurn("192.0.2.1", kStart + 50ms), kStart + 100ms);
  throttle.Failed("192.0.2.1", kStart + 10ms);
  EXPECT_EQ(throttle.TakeTurn("192.0.2.1", kStart + 100ms), kStart + 110ms);
  EXPECT_FALSE(throttle.TakeTurn("192.0.2.1", kStart + 110ms));
  EXPECT_EQ(throttle.TakeTurn("192.0.2.1", kStart + 110ms), kStart + 210ms);
}

TEST(LogonThrottleTest, AddressesWaitApart) {
  LogonThrottle throttle;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(FailAt(throttle, "127.0.0.1", kStart + i * 2s));
  const auto now = kStart + 8s + 1ms;  // the last failure waits 1.6 s
  EXPECT_TRUE(throttle.TakeTurn("127.0.0.1", now)) << "loopback is throttled like any address";
  EXPECT_TRUE(throttle.TakeTurn("::ffff:127.0.0.1", now)) << "the same address, mapped";
  EXPECT_FALSE(throttle.TakeTurn("127.0.0.2", now));
  EXPECT_FALSE(throttle.TakeTurn("192.0.2.1", now));

  // An IPv6 address counts by its /64 prefix.
  ASSERT_TRUE(FailAt(throttle, "2001:db8:1:2::1", now));
  EXPECT_TRUE(throttle.TakeTurn("2001:db8:1:2::99", now + 1ms));
  EXPECT_FALSE(throttle.TakeTurn("2001:db8:1:3::1", now + 1ms));
}

TEST(LogonThrottleTest, TableDropsTheAddressAskedAboutLeastRecently) {
  LogonThrottle throttle(LogonThrottleLimits{.maxAddresses = 3});
  ASSERT_TRUE(FailAt(throttle, "192.0.2.1", kStart));
  ASSERT_TRUE(FailAt(throttle, "192.0.2.2", kStart));
  ASSERT_TRUE(FailAt(throttle, "192.0.2.3", kStart));
  ASSERT_TRUE(throttle.TakeTurn("192.0.2.1", kStart + 1ms));  // asked again: now the newest
  ASSERT_TRUE(FailAt(throttle, "192.0.2.4", kStart));
  EXPECT_EQ(throttle.Size(), 3u);
  EXPECT_EQ(throttle.Delay("192.0.2.2"), Clock::duration::zero()) << "dropped";
  EXPECT_EQ(throttle.Delay("192.0.2.1"), 100ms);
  EXPECT_EQ(throttle.Delay("192.0.2.3"), 100ms);
  EXPECT_EQ(throttle.Delay("192.0.2.4"), 100ms);
}

}  // namespace
}  // namespace flk::net
