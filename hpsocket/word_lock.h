// A lock of one word (4 bytes), for the locks each connection keeps.
//
// Threads: any; lock and unlock as std::mutex's (usable with std::lock_guard).
#ifndef QUILLMERE_HPSOCKET_WORD_LOCK_H
#define QUILLMERE_HPSOCKET_WORD_LOCK_H

#include <atomic>
#include <cstdint>

namespace quillmere {

/// A mutual-exclusion lock of one word, for the locks every connection has (std::mutex takes 40
/// bytes). Waiters sleep on the word (futex), they do not spin, so it may be held across a system
/// call.
class WordLock {
 public:
  void lock() {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire)) return;
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and a thread may be waiting
  std::atomic<uint32_t> state_{kFree};
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_WORD_LOCK_H
