// RefusalWarnings: tells the user, at most once a minute for each cause, how many connections or
// requests were refused since the last time, and from which address the last one came:
//
//   refused 12 connections from addresses not allowed (last: 192.168.1.50)
//   refused 1 request without the right token (last: 10.0.0.7)
//   refused 310 requests beyond the rate limit (last: 10.0.0.7)
//
// The first refusal after a quiet minute is told at once; those that follow within the minute
// are told together when it is over, by a thread of the object's own, so none goes untold
// however the refusals stop. Refusals still untold when the object goes are dropped.
//
// Threads: Note is safe from any thread and never waits for the telling; `tell` runs on the
// object's thread. Construction and destruction on one thread (the main thread).
#ifndef QUILLMERE_ACCESS_REFUSAL_WARNINGS_H
#define QUILLMERE_ACCESS_REFUSAL_WARNINGS_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/counters.h"

namespace quillmere {

class RefusalWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  /// Receives one warning (ASCII, without a program name or "\n").
  using Tell = std::function<void(std::string_view warning)>;

  explicit RefusalWarnings(Tell tell, Clock::duration interval = std::chrono::minutes(1));
  /// Stops the thread; untold refusals are dropped.
  ~RefusalWarnings();
  RefusalWarnings(const RefusalWarnings&) = delete;
  RefusalWarnings& operator=(const RefusalWarnings&) = delete;

  /// One refusal for `cause`, of a peer at `address` (numeric text). Any thread.
  void Note(RefusalCause cause, std::string_view address);

  /// The warning for `count` refusals for `cause`, the last from `address`. Pure.
  static std::string Text(RefusalCause cause, std::uint64_t count, std::string_view address);

 private:
  struct Pending {
    std::uint64_t count = 0;
    std::string lastAddress;
    Clock::time_point quietUntil{};  // no warning before this
  };

  void Run();

  const Tell tell_;
  const Clock::duration interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<Pending, kRefusalCauseCount> pending_;  // guarded by mutex_
  bool stopping_ = false;                            // guarded by mutex_
  std::thread thread_;                               // last: starts once the rest is ready
};

}  // namespace quillmere

#endif  // QUILLMERE_ACCESS_REFUSAL_WARNINGS_H
