// What the SQLite and the PostgreSQL stores share: the bounded queue their writer takes batches
// from, the writer's figures, the commit listeners, and the problems told to the user at most once
// an interval each.
//
// Threads: OnMessage runs on the request workers, Stats and the listener calls on any thread;
// everything under mutex_ is shared with the store's writer (and listener) threads. Tell and
// ReportDropped belong to the writer thread.
#ifndef QUILLMERE_HISTORY_BATCHING_STORE_H
#define QUILLMERE_HISTORY_BATCHING_STORE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "history/history_store.h"

namespace quillmere {

/// A line for the user in English, then in Chinese.
std::string BothLanguages(const std::string& english, const std::string& chinese);

class BatchingHistoryStore : public HistoryStore {
 public:
  /// Queues the record unless the queue is full or the store takes no more (then counted as
  /// dropped); wakes the writer for the first record and for a whole batch. Never blocks long.
  void OnMessage(const std::shared_ptr<const ReceivedMessage>& message) noexcept final;
  HistoryStats Stats() const final;
  int AddCommitListener(CommitListener listener) final;
  void RemoveCommitListener(int id) final;

 protected:
  using Record = std::shared_ptr<const ReceivedMessage>;
  using Clock = std::chrono::steady_clock;
  enum class Problem { kWrite, kDropped, kDamaged, kSchema, kCount };

  explicit BatchingHistoryStore(HistorySettings settings);

  /// The memory a queued record is counted as.
  static std::size_t RecordBytes(const ReceivedMessage& message);

  /// Tells the commit listeners `lastId` when it is above what they were told. Any thread.
  void Announce(std::int64_t lastId);
  /// Writer: tells the user `line` unless a problem of `kind` was told less than the interval
  /// ago (`force`: tells it anyway). True when told.
  bool Tell(Problem kind, const std::string& line, bool force = false);
  /// Writer: reports the records dropped since the last report, if any.
  void ReportDropped(bool force);
  /// As if a problem of `kind` had just been told (by the code that opened the store).
  void MarkTold(Problem kind) { lastTold_[static_cast<int>(kind)] = Clock::now(); }

  const HistorySettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer (and a listener): records came, or the end
  std::deque<Record> queue_;         // guarded by mutex_
  std::size_t queuedBytes_ = 0;      // guarded by mutex_
  Clock::time_point firstQueuedAt_;  // guarded by mutex_
  std::uint64_t unreported_ = 0;     // guarded by mutex_; dropped since the last report
  HistoryStats stats_;               // guarded by mutex_ (queued is queue_.size())
  bool accepting_ = true;            // guarded by mutex_

 private:
  std::optional<Clock::time_point> lastTold_[static_cast<int>(Problem::kCount)];  // writer

  std::mutex listenersMutex_;                // held while listeners run
  std::map<int, CommitListener> listeners_;  // guarded by listenersMutex_
  int nextListener_ = 1;                     // guarded by listenersMutex_
  std::int64_t announced_ = 0;               // guarded by listenersMutex_
};

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_BATCHING_STORE_H
