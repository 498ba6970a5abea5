/*
 * Counts failures per address, all under one mutex, with the caller supplying the time. Failed
 * adds a failure and blocks the address for kWindow once kMaxFailures fall within one window.
 * BlockedFor reports the seconds left. When the table is full, the entry seen least recently is
 * evicted.
 */
#include "webview/failure_table.h"

#include <algorithm>

namespace quillmere {

long long FailureTable::BlockedFor(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(address));
  if (found == entries_.end() || found->second.blockedUntil <= now) return 0;
  // Rounds up, so 1.2 seconds left gives 2 rather than 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(found->second.blockedUntil - now);
  return std::max<long long>(1, left.count());
}

void FailureTable::Failed(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(address));
  if (found == entries_.end()) {
    // A linear scan over all entries finds the eviction victim.
    if (entries_.size() >= capacity_) {
      const auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
      entries_.erase(oldest);
    }
    found = entries_.emplace(std::string(address), Entry{now, 0, {}, now}).first;
  }
  Entry& entry = found->second;
  entry.lastSeen = now;
  if (now - entry.windowStart >= kWindow) {
    entry.windowStart = now;
    entry.failures = 0;
  }
  // Blocking restarts the count and the window, so failures after a block start afresh.
  if (++entry.failures >= kMaxFailures) {
    entry.blockedUntil = now + kWindow;
    entry.failures = 0;
    entry.windowStart = now;
  }
}

std::size_t FailureTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillmere
