#include "hpsocket/stall_watcher.h"

#include <pthread.h>
#include <asio/post.hpp>

namespace quillmere {

void StallWatcher::Start() {
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Watch(); });
}

void StallWatcher::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StallWatcher::Watch() {
  pthread_setname_np(pthread_self(), "hp-stall-watch");
  uint64_t seen = callbacks_started_.load();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kStallCheck, [this] { return stop_; })) {
    const uint64_t now = callbacks_started_.load();
    if (now == seen && in_callbacks_.load() > 0) {
      // Someone sits in a callback and nothing else ran since the last look: wake a worker
      // (posted work from outside wakes an idle one), which then serves the waiting events.
      asio::post(io_, [] {});
    } else if (now == seen) {
      // Nothing ran for a whole period and nothing runs: sleep until a callback starts. The
      // count is read again after parking, so a callback that started meanwhile is not missed.
      parked_.store(true);
      if (callbacks_started_.load() == now) {
        wake_.wait(lock, [this] { return stop_ || !parked_.load(); });
      }
      parked_.store(false);
    }
    seen = callbacks_started_.load();
  }
}

// Network thread, from the first callback after the watcher parked.
void StallWatcher::Wake() {
  {
    std::lock_guard lock(mutex_);
    if (!parked_.exchange(false)) return;  // another callback woke it already
  }
  wake_.notify_one();
}

}  // namespace quillmere
