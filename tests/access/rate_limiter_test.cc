#include "access/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

IpAddress Sender(int n) {
  return IpAddress::Parse("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256))
      .value();
}

// A burst of 2N, then one request every 1/N s; the refusal says when a token is back.
TEST(RateLimiter, BurstOfTwiceTheRateThenTheRate) {
  RateLimiter limiter(5);
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Take(Sender(1), t0).allowed) << i;
  const RateLimiter::Decision refused = limiter.Take(Sender(1), t0);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 1s);
  EXPECT_TRUE(limiter.Take(Sender(2), t0).allowed) << "each sender has its own bucket";
  EXPECT_FALSE(limiter.Take(Sender(1), t0 + 150ms).allowed) << "0.75 of a token";
  EXPECT_TRUE(limiter.Take(Sender(1), t0 + 200ms).allowed) << "one token after 1/5 s";
  EXPECT_FALSE(limiter.Take(Sender(1), t0 + 200ms).allowed);
  // Refilled, but never above the burst.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Take(Sender(1), t0 + 1h).allowed) << i;
  EXPECT_FALSE(limiter.Take(Sender(1), t0 + 1h).allowed);
}

TEST(RateLimiter, RetryAfterRoundsUpToWholeSeconds) {
  RateLimiter slow(0.4);  // a token every 2.5 s; a bucket holds at least one
  const Clock::time_point t0{};
  EXPECT_TRUE(slow.Take(Sender(1), t0).allowed);
  const RateLimiter::Decision refused = slow.Take(Sender(1), t0);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 3s) << "2.5 s rounded up";
  EXPECT_FALSE(slow.Take(Sender(1), t0 + 2400ms).allowed);
  EXPECT_TRUE(slow.Take(Sender(1), t0 + 2500ms).allowed);
}

// The table never holds more than its capacity; a new sender pushes out the one idle longest,
// and one that keeps sending stays.
TEST(RateLimiter, TheTableIsBoundedAndForgetsTheSenderIdleLongest) {
  RateLimiter limiter(1, /*capacity=*/3, /*shards=*/1);
  const Clock::time_point t0{};
  limiter.Take(Sender(1), t0);
  limiter.Take(Sender(1), t0);  // sender 1's bucket is empty now
  limiter.Take(Sender(2), t0 + 1ms);
  limiter.Take(Sender(3), t0 + 2ms);
  EXPECT_FALSE(limiter.Take(Sender(1), t0 + 3ms).allowed) << "remembered, still empty";
  limiter.Take(Sender(4), t0 + 4ms);  // full: sender 2 is idle longest
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_FALSE(limiter.Take(Sender(1), t0 + 5ms).allowed) << "sender 1 was not forgotten";
  // A flood of new addresses: the table stays at its size and sender 1 goes with the rest.
  for (int i = 100; i < 10100; ++i) limiter.Take(Sender(i), t0 + 6ms);
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_TRUE(limiter.Take(Sender(1), t0 + 7ms).allowed) << "forgotten: a full bucket again";
}

TEST(RateLimiter, ShardsShareTheCapacity) {
  RateLimiter limiter(1, /*capacity=*/64, /*shards=*/16);
  for (int i = 0; i < 5000; ++i) limiter.Take(Sender(i));
  EXPECT_LE(limiter.size(), 64u);
  EXPECT_GE(limiter.size(), 16u);
}

// Many threads on few senders: every request is decided once, and no more are let through than
// the buckets hold (the clock is frozen, so nothing refills).
TEST(RateLimiter, SafeFromManyThreads) {
  RateLimiter limiter(100);
  const Clock::time_point t0 = Clock::now();
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (limiter.Take(Sender(i % 3 + t % 2), t0).allowed) ++allowed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 4 * 200) << "senders 0 to 3, each its burst of 200";
}

}  // namespace
}  // namespace quillmere
