// A lock of one word (4 bytes), for the locks each connection keeps.
//
// Threads: any; lock and unlock as std::mutex's (usable with std::lock_guard).
#ifndef QUILLMERE_HPSOCKET_WORD_LOCK_H
#define QUILLMERE_HPSOCKET_WORD_LOCK_H

#include <atomic>
#include <cstdint>

namespace quillmere {

/// A mutual-exclusion lock of one word, for the locks every connection has (std::mutex takes 40
/// bytes). A waiter marks the word contended and waits in std::atomic::wait, which in libstdc++
/// 12 first re-reads the word a dozen times with a pause and a few more with sched_yield, and
/// then sleeps on it (futex); unlock wakes one sleeper when the word says one may wait. So a
/// short wait spins for a few microseconds and a long one sleeps.
///
/// Where the engine holds one (lock order: nothing is taken under these but what is listed):
///   - SerialQueue's lock: only around its list of handlers; nothing else under it.
///   - SendQueue's lock: across the direct write's non-blocking sendmsg (MSG_DONTWAIT: it never
///     waits for the peer; over TLS a try_lock of the session's mutex and SSL_write on the
///     non-blocking socket) and RequestGate's lock-free calls; nothing else under it.
///   - Taken under: a ConnectionTable shard mutex (the sweeps' RequestStalled and LongestIdle
///     read SendQueue::open), HttpServer's lingering mutex (StopLingering posts to a
///     SerialQueue). Never the other way round: no engine mutex is taken under a WordLock.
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
