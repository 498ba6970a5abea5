// The program's counters: what a metrics page reports, counted where it happens.
//
// Each counter only grows, from 0 at start-up. Threads: adding and reading are safe from any
// thread at any time (relaxed atomics: a reader sees every count sooner or later, in no
// particular order across counters); the counters live from before main to after it.
#ifndef QUILLMERE_METRICS_COUNTERS_H
#define QUILLMERE_METRICS_COUNTERS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillmere {

/// One number that only grows. Counter c; c.Add(); c.value() == 1.
class Counter {
 public:
  constexpr Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// Upper bounds (inclusive, in microseconds) of the buckets of a DurationHistogram: 5 ms to 10 s.
inline constexpr std::array<std::int64_t, 11> kDurationBucketBoundsUs = {
    5'000,   10'000,    25'000,    50'000,    100'000,   250'000,
    500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000};

/// How long something took, counted into the buckets of kDurationBucketBoundsUs. Each bucket
/// counts only its own observations (not cumulative); the last one those above every bound.
class DurationHistogram {
 public:
  constexpr DurationHistogram() = default;
  void Observe(std::chrono::microseconds duration) noexcept;

  /// Observations with bound[i-1] < duration <= bound[i]; index kDurationBucketBoundsUs.size():
  /// above the last bound.
  std::array<Counter, kDurationBucketBoundsUs.size() + 1> buckets;
  /// The sum of the observed durations, in microseconds (a negative one counts as 0).
  Counter sumUs;
};

/// Why a connection or a request was refused before it could carry a message.
enum class RefusalCause : std::size_t {
  kAddress,  ///< a connection from an address --allow does not name, closed at accept
  kToken,    ///< a request without the --token-file token: 401
  kRate,     ///< a request beyond the sender's --rate: 429
};
inline constexpr std::size_t kRefusalCauseCount = 3;

/// The label a metrics page gives a cause: "allowlist", "token" or "rate".
const char* RefusalCauseName(RefusalCause cause);

/// Parse errors are counted by the status of the answer the client got: 400 to 599 each in a
/// place of its own, no answer (0, or any other value) in the last place.
inline constexpr int kFirstParseErrorStatus = 400;
inline constexpr std::size_t kParseErrorPlaces = 201;

struct ProgramCounters {
  /// Refusals, by RefusalCause.
  std::array<Counter, kRefusalCauseCount> refused;
  /// Requests that ended in a parse error (the connection closed after the answer), by the
  /// answer's status; see ParseError.
  std::array<Counter, kParseErrorPlaces> parseErrors;
  /// GET and POST messages received (shown and answered), by [post][https].
  std::array<std::array<Counter, 2>, 2> messages;
  /// Lines of standard output dropped because it did not take them (headless mode).
  Counter consoleLinesDropped;
  /// Run-log lines stamped, by [fromNetwork]: 1 by the clock server, 0 by the local clock.
  std::array<Counter, 2> runLogLines;
  /// How long each run-log line's clock request took (a refused one included).
  DurationHistogram clockRequest;

  Counter& Refused(RefusalCause cause) { return refused[static_cast<std::size_t>(cause)]; }
  /// The counter of parse errors answered with `status` (0: not answered).
  Counter& ParseError(int status);
  /// The status a place of parseErrors stands for; 0 for the last (not answered).
  static int ParseErrorStatus(std::size_t place);
  Counter& Message(bool post, bool https) { return messages[post][https]; }
  Counter& RunLogLine(bool fromNetwork) { return runLogLines[fromNetwork]; }
};

/// The program's counters. Safe from any thread.
ProgramCounters& Counters();

}  // namespace quillmere

#endif  // QUILLMERE_METRICS_COUNTERS_H
