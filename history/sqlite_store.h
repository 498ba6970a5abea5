// The SQLite history a running program writes: a bounded queue that OnMessage fills and one
// writer thread that commits it in batches, keeps the file within its limits and tells the user
// of problems.
//
// Threads: OnMessage, Stats and the commit listeners are safe from any thread; the connection,
// its statements and everything marked "writer" belong to the writer thread; construction and
// Close to the main thread.
#ifndef QUILLMERE_HISTORY_SQLITE_STORE_H
#define QUILLMERE_HISTORY_SQLITE_STORE_H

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
#include "history/sqlite_db.h"
#include "history/sqlite_schema.h"

namespace quillmere {

/// How many parts the text index is kept in at most, roughly: a part is closed once it holds
/// about this share of the size limit, and retention drops the oldest part whole.
inline constexpr std::int64_t kTextParts = 8;

class SqliteHistoryStore final : public BatchingHistoryStore {
 public:
  /// Takes `db`, open on a history of the current schema, and starts the writer. `check`: the
  /// writer first runs PRAGMA quick_check and writes nothing if the file is damaged.
  SqliteHistoryStore(SqliteDb db, HistorySettings settings, bool check);
  /// Closes with a one-second deadline when Close has not run.
  ~SqliteHistoryStore() override;

  std::unique_ptr<HistoryReader> OpenReader(std::string& error) override;
  void Close(std::chrono::milliseconds deadline) override;

 private:
  void WriterLoop(bool check);
  // Writer: commits `batch` with the retention it calls for; false when it was lost.
  bool WriteBatch(const std::vector<Record>& batch);
  // Writer: inside the batch's transaction, removes what the limits ask for and closes the
  // current part of the text index when it is large enough. SQLite result code.
  int KeepWithinLimits(std::vector<TextPart>& parts, std::int64_t nextId);
  // Writer: removes every message below `firstKept`, whole parts where it can.
  int RemoveBelow(std::vector<TextPart>& parts, std::int64_t firstKept, std::int64_t nextId);
  void Fail(int code, std::size_t lost);
  static int OnBusy(void* self, int count);

  // Writer.
  SqliteDb db_;
  // Prepared once, run for every batch.
  SqliteStatement insert_;
  SqliteStatement highestId_;
  SqliteStatement pageCount_;
  SqliteStatement freePages_;
  SqliteStatement oldestId_;
  SqliteStatement textParts_;
  SqliteStatement partInsert_;  // into the newest part, insertPart_
  std::int64_t insertPart_ = 0;
  std::int64_t pageSize_ = 4096;
  std::optional<std::chrono::steady_clock::time_point> lastAgeCheck_;
  bool halted_ = false;  // once set, nothing more is written: damaged, or closed in the check

  std::condition_variable finished_;  // Close: the writer is done with the connection
  bool stopping_ = false;             // guarded by mutex_
  bool writerDone_ = false;           // guarded by mutex_; the connection is no longer used
  std::chrono::steady_clock::time_point finishBy_;  // guarded by mutex_; set with stopping_
  std::atomic<bool> pastDeadline_{false};           // the busy handler gives up once set

  bool closed_ = false;  // main thread
  std::thread writer_;   // started last
};

/// OpenHistoryStore for an SQLite file.
std::unique_ptr<HistoryStore> OpenSqliteHistoryStore(const HistorySettings& settings,
                                                     std::string& problem);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_SQLITE_STORE_H
