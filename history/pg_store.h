// The PostgreSQL history a running program writes (`--history postgresql://…`): the same bounded
// queue as the SQLite store, one writer thread that commits it in batches by COPY, and one
// listening thread that hears the batches every program sharing the database commits.
//
// The writer keeps its batch while the database cannot be reached and writes it once it is back,
// connecting again after 0.1 s, then twice as long each time up to 5 s; what the queue cannot
// hold meanwhile is dropped and counted. Each batch is one transaction under the advisory lock
// kPgWriteLock (pg_schema.h), so ids rise in commit order for every reader, and it ends with
// NOTIFY on kPgChannel with its highest id. The listener LISTENs on a connection of its own and
// tells the commit listeners each id announced, its own batches' included, whenever it rises.
//
// Threads: OnMessage, Stats and the commit listeners are safe from any thread; the writer's
// connection and everything marked "writer" belong to the writer thread, the listener's
// connection to the listening thread; construction and Close to the main thread.
#ifndef QUILLMERE_HISTORY_PG_STORE_H
#define QUILLMERE_HISTORY_PG_STORE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/batching_store.h"
#include "history/history_store.h"
#include "history/pg_connection.h"

namespace quillmere {

class PgHistoryStore final : public BatchingHistoryStore {
 public:
  /// Starts the writer and the listener. `connection`: the writer's first connection, on a
  /// database of the current schema; null when it could not be had at start (the writer then
  /// connects itself).
  PgHistoryStore(PgConnection connection, HistorySettings settings);
  /// Closes with a one-second deadline when Close has not run.
  ~PgHistoryStore() override;

  std::unique_ptr<HistoryReader> OpenReader(std::string& error) override;
  void Close(std::chrono::milliseconds deadline) override;

 private:
  enum class Outcome { kWritten, kRetry, kLost };

  void WriterLoop();
  void ListenerLoop();
  // Writer: connects and checks the schema; false when it cannot (told) or must not write.
  bool Connect();
  // Writer: one transaction for `batch`; kRetry when the connection broke (the batch is kept).
  Outcome WriteBatch(const std::vector<Record>& batch);
  // Writer: inside the batch's transaction, removes what the limits ask for. False on failure.
  bool KeepWithinLimits(std::int64_t lastId, std::string& error);
  // Waits until `until` or the end; true when stopping (listener: stopListening_).
  bool Pause(Clock::time_point until, bool listener);

  const std::string shown_;  // the URI as the user may see it, without the password

  // Writer.
  PgConnection connection_;
  std::optional<Clock::time_point> lastAgeCheck_;
  std::optional<std::int64_t> rowCap_;  // rows that fit the size limit, learnt when first over
  std::int64_t capSize_ = 0;            // the tables' size when rowCap_ was last set
  bool vacuum_ = false;                 // retention removed rows: VACUUM after the commit
  bool halted_ = false;                 // a newer or foreign schema: nothing more is written

  std::condition_variable finished_;  // Close: the writer is done
  bool stopping_ = false;             // guarded by mutex_
  bool stopListening_ = false;        // guarded by mutex_
  bool writerDone_ = false;           // guarded by mutex_
  Clock::time_point finishBy_;        // guarded by mutex_; set with stopping_
  PGcancel* cancel_ = nullptr;        // guarded by mutex_; cancels the writer's statement

  bool closed_ = false;   // main thread
  std::thread listener_;  // started before the writer
  std::thread writer_;    // started last
};

/// Opens the PostgreSQL history at `settings.path` (a postgresql:// or postgres:// URI), as
/// OpenHistoryStore does: creates or migrates its schema, and returns null with `problem` for a
/// database of a newer schema or one whose tables are not a history's. A database that cannot be
/// reached within 2 s gives a store that queues and connects later (`problem` then says so).
std::unique_ptr<HistoryStore> OpenPgHistoryStore(const HistorySettings& settings,
                                                 std::string& problem);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_PG_STORE_H
