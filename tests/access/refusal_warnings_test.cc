/*
 * Tests RefusalWarnings, which turns notes of refused connections or requests into warning texts
 * passed to a callback. Told collects those texts under a mutex and lets a test wait up to 20
 * seconds for a given count, since the texts may arrive from another thread. The tests check the
 * wording, that a cause's first refusal is told at once while later ones are gathered into one
 * warning when its interval ends, and that notes from concurrent threads are all counted.
 */
#include "access/refusal_warnings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

class Told {
 public:
  void Add(std::string_view warning) {
    std::lock_guard lock(mutex_);
    warnings_.emplace_back(warning);
    // Notifying after each addition wakes WaitFor so it can check the count again.
    changed_.notify_all();
  }
  // The warnings once there are `count` of them (what there is after 20 s).
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On timeout, wait_for still returns, so the caller gets whatever has arrived and its size
    // assertion fails instead of hanging.
    changed_.wait_for(lock, 20s, [&] { return warnings_.size() >= count; });
    return warnings_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> warnings_;
};

TEST(RefusalWarnings, Texts) {
  // A count of 1 takes the singular noun, and the last refused address closes the text.
  EXPECT_EQ(RefusalWarnings::Text(RefusalCause::kAddress, 12, "192.168.1.50"),
            "refused 12 connections from addresses not allowed (last: 192.168.1.50)");
  EXPECT_EQ(RefusalWarnings::Text(RefusalCause::kAddress, 1, "::1"),
            "refused 1 connection from addresses not allowed (last: ::1)");
  EXPECT_EQ(RefusalWarnings::Text(RefusalCause::kToken, 1, "10.0.0.7"),
            "refused 1 request without the right token (last: 10.0.0.7)");
  EXPECT_EQ(RefusalWarnings::Text(RefusalCause::kRate, 310, "10.0.0.7"),
            "refused 310 requests beyond the rate limit (last: 10.0.0.7)");
}

// The first refusal is told at once; the rest of the interval's are told together when it ends,
// though no refusal comes after them; each cause keeps its own interval.
TEST(RefusalWarnings, OncePerIntervalAndNoneLost) {
  Told told;
  const auto interval = 300ms;
  RefusalWarnings warnings([&](std::string_view w) { told.Add(w); }, interval);
  const auto start = std::chrono::steady_clock::now();
  warnings.Note(RefusalCause::kAddress, "10.0.0.1");
  // The first note must be told without waiting for the interval.
  ASSERT_EQ(told.WaitFor(1).size(), 1u);
  for (int i = 2; i <= 5; ++i) warnings.Note(RefusalCause::kAddress, "10.0.0." + std::to_string(i));
  warnings.Note(RefusalCause::kRate, "10.0.0.9");
  const std::vector<std::string> all = told.WaitFor(3);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "refused 1 connection from addresses not allowed (last: 10.0.0.1)");
  EXPECT_EQ(all[1], "refused 1 request beyond the rate limit (last: 10.0.0.9)");
  EXPECT_EQ(all[2], "refused 4 connections from addresses not allowed (last: 10.0.0.5)");
  EXPECT_GE(elapsed, interval) << "the second address warning waited for the interval";
}

// Notes from many threads at once are all counted.
TEST(RefusalWarnings, CountsNotesFromManyThreads) {
  Told told;
  std::uint64_t total = 0;
  {
    RefusalWarnings warnings([&](std::string_view w) { told.Add(w); }, 50ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) warnings.Note(RefusalCause::kToken, "::1");
      });
    }
    for (std::thread& thread : threads) thread.join();
    // The 200 ms sleep lets the 50 ms interval end, so the notes still gathered are told before
    // the texts are summed.
    std::this_thread::sleep_for(200ms);
    for (const std::string& warning : told.WaitFor(1)) {
      // Each text begins "refused " followed by its count, and stoull reads the digits up to the
      // next blank. The sum must reach 4 threads times 500 notes, which is 2000.
      total += std::stoull(warning.substr(std::string_view("refused ").size()));
    }
  }
  EXPECT_EQ(total, 2000u);
}

}  // namespace
}  // namespace quillmere
