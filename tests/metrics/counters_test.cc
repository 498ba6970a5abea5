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

TEST(Counters, ParseErrorCodesOutOfRangeShareTheLastPlace) {
  ProgramCounters& counters = Counters();
  EXPECT_EQ(&counters.ParseError(5), &counters.parseErrors[5]);
  EXPECT_EQ(&counters.ParseError(-1), &counters.parseErrors.back());
  EXPECT_EQ(&counters.ParseError(1000), &counters.parseErrors.back());
}

}  // namespace
}  // namespace quillmere
