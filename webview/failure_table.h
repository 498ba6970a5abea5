// Addresses that presented a wrong token: one that fails kMaxFailures times within a minute is
// refused (429) for a minute. Remembers at most `capacity` addresses, forgetting the one seen
// longest ago first, so a flood of addresses cannot make it grow. Any thread (one lock).
#ifndef QUILLMERE_WEBVIEW_FAILURE_TABLE_H
#define QUILLMERE_WEBVIEW_FAILURE_TABLE_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmere {

class FailureTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};

  explicit FailureTable(std::size_t capacity = 4096) : capacity_(capacity) {}

  /// Seconds until `address` may try again (at least 1), or 0 when it is not blocked.
  long long BlockedFor(std::string_view address, Clock::time_point now);
  /// Counts a failure of `address`; the tenth within kWindow blocks it for kWindow.
  void Failed(std::string_view address, Clock::time_point now);
  /// How many addresses are remembered.
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point windowStart;
    int failures = 0;
    Clock::time_point blockedUntil;
    Clock::time_point lastSeen;
  };

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace quillmere

#endif  // QUILLMERE_WEBVIEW_FAILURE_TABLE_H
