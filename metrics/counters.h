// The program's counters: what a metrics page reports, counted where it happens.
//
// Each counter only grows, from 0 at start-up. Threads: adding and reading are safe from any
// thread at any time (relaxed atomics: a reader sees every count sooner or later, in no
// particular order across counters); the counters live from before main to after it.
#ifndef QUILLMERE_METRICS_COUNTERS_H
#define QUILLMERE_METRICS_COUNTERS_H

#include <array>
#include <atomic>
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

/// Why a connection or a request was refused before it could carry a message.
enum class RefusalCause : std::size_t {
  kAddress,  ///< a connection from an address --allow does not name, closed at accept
  kToken,    ///< a request without the --token-file token: 401
  kRate,     ///< a request beyond the sender's --rate: 429
};
inline constexpr std::size_t kRefusalCauseCount = 3;

/// The label a metrics page gives a cause: "allowlist", "token" or "rate".
const char* RefusalCauseName(RefusalCause cause);

/// Parse errors are counted by the parser's error code (http-parser's enum http_errno, which
/// stays below this); a code at or above it goes to the last place.
inline constexpr std::size_t kParseErrorCodeCount = 64;

struct ProgramCounters {
  /// Refusals, by RefusalCause.
  std::array<Counter, kRefusalCauseCount> refused;
  /// Requests that ended in a parse error (the connection closed without an answer), by code.
  std::array<Counter, kParseErrorCodeCount> parseErrors;

  Counter& Refused(RefusalCause cause) { return refused[static_cast<std::size_t>(cause)]; }
  Counter& ParseError(int code);
};

/// The program's counters. Safe from any thread.
ProgramCounters& Counters();

}  // namespace quillmere

#endif  // QUILLMERE_METRICS_COUNTERS_H
