/*
 * Tests the program's counters: additions to one Counter from several threads are not lost,
 * refusal causes map to their names, ParseError picks a slot by HTTP status, and DurationHistogram
 * files durations by bucket bound. Values are read as differences from a before snapshot, so
 * earlier additions to the same counters do not affect the checks.
 */
#include "metrics/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(Counters, AddFromManyThreadsAndReadAnywhere) {
  Counter& counter = Counters().Refused(RefusalCause::kRate);
  const std::uint64_t before = counter.value();
  std::vector<std::thread> threads;
  // Four threads of 10000 additions each must add exactly 40000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counter.Add();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.value() - before, 40000u);
  EXPECT_STREQ(RefusalCauseName(RefusalCause::kAddress), "allowlist");
  EXPECT_STREQ(RefusalCauseName(RefusalCause::kToken), "token");
  EXPECT_STREQ(RefusalCauseName(RefusalCause::kRate), "rate");
}

TEST(Counters, ParseErrorsByStatusAndUnansweredInTheLastPlace) {
  ProgramCounters& counters = Counters();
  // A status from 400 to 599 lands at index status minus 400, so 505 is 105 and 599 is 199; any
  // other status shares the last slot.
  EXPECT_EQ(&counters.ParseError(400), &counters.parseErrors[0]);
  EXPECT_EQ(&counters.ParseError(505), &counters.parseErrors[105]);
  EXPECT_EQ(&counters.ParseError(599), &counters.parseErrors[199]);
  for (const int unanswered : {0, -1, 200, 399, 600, 1000}) {
    EXPECT_EQ(&counters.ParseError(unanswered), &counters.parseErrors.back()) << unanswered;
  }
  // ParseErrorStatus inverts the mapping: index 31 gives 431, and the last slot gives 0, the value
  // for unanswered.
  EXPECT_EQ(ProgramCounters::ParseErrorStatus(0), 400);
  EXPECT_EQ(ProgramCounters::ParseErrorStatus(31), 431);
  EXPECT_EQ(ProgramCounters::ParseErrorStatus(counters.parseErrors.size() - 1), 0);
}

TEST(Counters, DurationsFallIntoTheFirstBucketTheyDoNotPass) {
  struct Case {
    std::int64_t us;
    std::size_t bucket;
  };
  // A duration goes to the first bucket whose bound it does not exceed: 5000 to 0, 5001 to 1,
  // 10000000 to 10; anything above the last bound, such as 10000001, goes to bucket 11. A negative
  // duration lands in bucket 0.
  const Case cases[] = {
      {-3, 0},      {0, 0},         {5'000, 0},       {5'001, 1},       {50'000, 3},
      {999'999, 7}, {1'000'000, 7}, {10'000'000, 10}, {10'000'001, 11}, {3'600'000'000, 11}};
  DurationHistogram histogram;
  std::uint64_t sum = 0;
  for (const Case& c : cases) {
    // One slot more than the bounds, for the overflow bucket.
    std::array<std::uint64_t, kDurationBucketBoundsUs.size() + 1> before{};
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = histogram.buckets[i].value();
    histogram.Observe(std::chrono::microseconds(c.us));
    // Negative durations add nothing to the running sum.
    sum += c.us > 0 ? static_cast<std::uint64_t>(c.us) : 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(histogram.buckets[i].value() - before[i], i == c.bucket ? 1u : 0u)
          << c.us << " us, bucket " << i;
    }
  }
  EXPECT_EQ(histogram.sumUs.value(), sum);
}

}  // namespace
}  // namespace quillmere
