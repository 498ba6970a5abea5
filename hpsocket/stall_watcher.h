// Keeps a server's connections moving while an application callback blocks a network thread.
//
// The server's io_context is told to expect one thread (concurrency hint 1, server.cc), so a
// worker that finished an event goes straight back to the next one instead of waking a sleeping
// worker for every event; on a busy server one worker does the network work without a thread
// switch per request. The other workers are woken by work posted from outside (sends and
// answers from application threads) and by this watcher: when an application callback has kept
// a worker for longer than kStallCheck with no other callback starting meanwhile, the watcher
// posts an empty handler, which wakes another worker to take over the waiting events. So a
// callback that blocks delays the other connections by about kStallCheck, not until it returns
// (tests/hpsocket/server_threading_test.cc). While nothing runs at all the watcher sleeps until
// the next callback starts, so an idle server costs no wake-ups.
//
// Threads: Start and Stop on the thread that starts and stops the server; Scope on network
// threads.
#ifndef QUILLMERE_HPSOCKET_STALL_WATCHER_H
#define QUILLMERE_HPSOCKET_STALL_WATCHER_H

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quillmere {

/// How often the stall watcher looks for a worker held up in an application callback.
inline constexpr std::chrono::milliseconds kStallCheck{10};

class StallWatcher {
 public:
  explicit StallWatcher(asio::io_context& io) : io_(io) {}
  ~StallWatcher() { Stop(); }
  StallWatcher(const StallWatcher&) = delete;
  StallWatcher& operator=(const StallWatcher&) = delete;

  /// Starts the watching thread; throws std::system_error when it cannot be made.
  void Start();
  /// Stops and joins it. Harmless when not started.
  void Stop();

  /// Brackets a call into the application on a network thread.
  class Scope {
   public:
    explicit Scope(StallWatcher& watcher) : watcher_(watcher) {
      watcher_.in_callbacks_.fetch_add(1, std::memory_order_seq_cst);
      watcher_.callbacks_started_.fetch_add(1, std::memory_order_seq_cst);
      // Pairs with the watcher's park: either it sees this callback start or this sees it parked.
      if (watcher_.parked_.load(std::memory_order_seq_cst)) watcher_.Wake();
    }
    ~Scope() { watcher_.in_callbacks_.fetch_sub(1, std::memory_order_relaxed); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StallWatcher& watcher_;
  };

 private:
  void Watch();
  void Wake();

  asio::io_context& io_;
  std::thread thread_;
  std::mutex mutex_;  // Watch posts to the io_context under it (Asio's scheduler lock is taken)
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::atomic<int> in_callbacks_{0};
  std::atomic<uint64_t> callbacks_started_{0};
  // True while the watcher sleeps without a timeout because nothing has run for a whole period;
  // the next callback to start wakes it.
  std::atomic<bool> parked_{false};
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_STALL_WATCHER_H
