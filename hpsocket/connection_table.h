// The live connections of a server by id, and the *retained* ones: closed while a complete
// request still waited for its answer. An application thread may be about to read that request
// (a worker queued before the client left), so its getters keep answering until the
// application answers, releases or disconnects it (each then fails, the connection being
// gone, and ends the retention), or until the bounds below push it out, oldest first: at most as
// many retained connections as the server admits live ones, and at most kMaxRetainedBytes of
// request data among them. This is the one way a request outlives its client: the program's
// request worker reads the request's head here, and has its body with its task.
//
// Threads: every method is safe from any thread. Lock order: one shard mutex at a time, and under
// it only what ForEach's and LongestIdle's visits take (a connection's SendQueue WordLock);
// retained_mutex_ and empty_mutex_ are leaves, never held together with a shard's.
#ifndef QUILLMERE_HPSOCKET_CONNECTION_TABLE_H
#define QUILLMERE_HPSOCKET_CONNECTION_TABLE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hpsocket/HPSocket4C.h"

namespace quillmere {

class Connection;

class ConnectionTable {
 public:
  /// Adds a connection made by `make(id)` under a new id (from a process-wide counter, never
  /// reused) unless `capacity` connections are live; returns it, or null when full.
  template <typename Make>
  std::shared_ptr<Connection> Add(size_t capacity, Make&& make) {
    // Reserve a place first, so concurrent admissions never pass the capacity together.
    size_t live = live_count_.load(std::memory_order_relaxed);
    do {
      if (live >= capacity) return nullptr;
    } while (!live_count_.compare_exchange_weak(live, live + 1, std::memory_order_relaxed));
    const HP_CONNID id = NextId();
    std::shared_ptr<Connection> connection;
    try {
      connection = make(id);
    } catch (...) {
      live_count_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    Shard& shard = ShardOf(id);
    std::lock_guard lock(shard.mutex);
    shard.live.emplace(id, connection);
    return connection;
  }

  /// Drops the live entry of `id` (after its OnClose). `retain`, when given, is kept as a
  /// retained connection whose request holds about `bytes` bytes; `limit` is the most retained
  /// connections there may be.
  void Remove(HP_CONNID id, std::shared_ptr<Connection> retain, size_t bytes, size_t limit);
  /// Ends the retention of `id`, if it is retained.
  void Forget(HP_CONNID id);

  /// The live (also while its OnClose runs) or retained connection with that id, or null.
  std::shared_ptr<Connection> Find(HP_CONNID id) const;
  /// The number of retained connections.
  size_t retained() const;
  /// The number of live connections.
  size_t size() const { return live_count_.load(std::memory_order_relaxed); }
  /// Copies up to `capacity` ids when all fit; returns the number of live connections.
  size_t Ids(HP_CONNID* ids, size_t capacity) const;
  /// A copy of the live set.
  std::vector<std::shared_ptr<Connection>> Snapshot() const;
  /// Calls `visit(connection)` for each live connection, one shard's lock at a time: it must be
  /// quick and must not call back into the table.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (const auto& entry : shard.live) visit(*entry.second);
    }
  }
  /// The live connection that has been idle or stalled longest (Connection::IdleFor), or null.
  std::shared_ptr<Connection> LongestIdle(std::chrono::steady_clock::time_point now) const;

  /// Waits until no connection is live.
  void WaitEmpty();
  /// Forgets every retained connection (when the server goes).
  void ClearRetained();

  /// Request bytes the retained connections may hold together.
  static constexpr size_t kMaxRetainedBytes = 64 * 1024 * 1024;

 private:
  // The live set is split by id over shards with a lock each: every request looks its
  // connection up several times from the network and pool threads, which so rarely meet.
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<HP_CONNID, std::shared_ptr<Connection>> live;
  };
  struct Retained {
    std::shared_ptr<Connection> connection;
    size_t bytes;
  };
  static HP_CONNID NextId();
  Shard& ShardOf(HP_CONNID id) { return shards_[id % kShards]; }
  const Shard& ShardOf(HP_CONNID id) const { return shards_[id % kShards]; }
  // Drops the oldest retained connections until both bounds hold; they are released after the
  // lock, into `dropped`.
  void TrimLocked(size_t limit, std::vector<std::shared_ptr<Connection>>& dropped);

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> live_count_{0};  // reserved by Add, released by Remove

  // Waiting for the live set to empty.
  std::mutex empty_mutex_;
  std::condition_variable empty_;

  // The retained connections, under their own lock; most servers have none.
  mutable std::mutex retained_mutex_;
  std::atomic<size_t> retained_count_{0};
  std::unordered_map<HP_CONNID, Retained> retained_;
  std::deque<HP_CONNID> retained_order_;  // oldest first; ids no longer retained are skipped
  size_t retained_bytes_ = 0;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_CONNECTION_TABLE_H
