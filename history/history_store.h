// The message history: every published record kept in a store (an SQLite file by default, or a
// PostgreSQL database that several programs share, named by a postgresql:// URI), and one query
// API that the command-line reader, the web view, the desktop history window and the
// metrics all use, whatever the store behind it.
//
// Threads: a HistoryStore is made and closed by the main thread and subscribed to the message
// records (output/received_message.h); OnMessage only queues. Its writer runs on a thread of its
// own. Stats, the commit listeners and OpenReader are safe from any thread. A HistoryReader
// belongs to the thread that opened it (one database connection each): open one per thread.
#ifndef QUILLMERE_HISTORY_HISTORY_STORE_H
#define QUILLMERE_HISTORY_HISTORY_STORE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/received_message.h"

namespace quillmere {

/// The history's file name in the program's data folder.
inline constexpr std::string_view kHistoryFileName = "history.sqlite3";

/// One stored message. `id` is the store's own number: it rises in the order messages were
/// committed, so "everything after id N" is a resumable position for a reader.
struct StoredMessage {
  std::int64_t id = 0;
  std::int64_t receivedMs = 0;             ///< local receive time, ms since the Unix epoch
  std::optional<std::int64_t> runLogStamp;  ///< GET: the run-log stamp in Unix seconds
  bool stampFromNetwork = false;
  std::string scheme;  ///< "http" or "https"
  std::string method;  ///< "GET" or "POST"
  std::string peerAddress;
  std::uint16_t peerPort = 0;
  std::string text;        ///< UTF-8, at most kMaxRecordedMessageBytes
  bool truncated = false;  ///< `text` is the start of a longer message
  std::uint64_t size = 0;  ///< the whole message's size in bytes of UTF-8
};

/// Which messages a reader finds. Every field left empty matches everything.
struct MessageQuery {
  enum class Order { kNewestFirst, kOldestFirst };

  /// UTF-8 text found anywhere in the message; ASCII letters match in either case, and "%" and
  /// "_" are plain characters. A store with a text index finds two characters or more (SQLite)
  /// or three or more (PostgreSQL) through it; shorter searches are looked for message by
  /// message, newest first, which on a large history takes longer when few messages match.
  std::string search;
  std::optional<std::int64_t> sinceMs;  ///< received at or after this time
  std::optional<std::int64_t> untilMs;  ///< received before this time
  std::optional<std::string> method;    ///< "GET" or "POST"
  std::optional<std::string> scheme;    ///< "http" or "https"
  std::optional<std::string> peer;      ///< the sender's address, exactly
  std::optional<std::int64_t> beforeId;  ///< only ids below this (paging back, newest first)
  std::optional<std::int64_t> afterId;   ///< only ids above this (following, oldest first)
  std::size_t limit = 100;
  Order order = Order::kNewestFirst;
};

/// Reads the store on one connection of its own. Owned by the thread that opened it.
class HistoryReader {
 public:
  virtual ~HistoryReader() = default;

  /// Up to query.limit messages that match, in query.order. False with `error` set (one line, for
  /// the user) when the store cannot be read; `rows` is then empty.
  virtual bool Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
                    std::string& error) = 0;

  /// How many messages match, ignoring limit and order. False with `error` as for Find.
  virtual bool Count(const MessageQuery& query, std::int64_t& count, std::string& error) = 0;

  /// The highest id stored so far (0 for an empty store), also when retention has removed
  /// that message since: ids are never given twice. False with `error` as for Find.
  virtual bool LastId(std::int64_t& id, std::string& error) = 0;
};

/// True when `path` names a PostgreSQL database (a libpq URI: "postgresql://…" or "postgres://…")
/// rather than an SQLite file. Pure.
bool IsDatabaseUri(std::string_view path);

/// Opens a reader of the history file (or database URI) at `path` for the calling thread,
/// read-only: it never writes the store, and reads it while a running program writes it. Null
/// with `error` set (one line for the user, never with a password) when there is no such store
/// or it is not a history this program can read.
std::unique_ptr<HistoryReader> OpenHistoryReader(const std::string& path, std::string& error);

/// What the writer has done so far, for the web view's health check and the metrics.
struct HistoryStats {
  bool writing = false;         ///< the writer runs and its last write succeeded
  std::uint64_t written = 0;    ///< records committed
  std::uint64_t batches = 0;    ///< transactions that committed records (written / batches:
                                ///< the mean batch)
  std::uint64_t dropped = 0;    ///< records lost because the queue was full or the store failed
  std::size_t queued = 0;       ///< records waiting now
  std::string problem;          ///< the last problem told to the user, empty for none
};

/// How the store a running program writes is kept.
struct HistorySettings {
  /// The SQLite file, created when missing (its folder must exist), or a PostgreSQL URI
  /// (IsDatabaseUri), whose tables are created when missing.
  std::string path;
  /// Retention by size: the file (the database's tables) kept at most this large (its
  /// write-ahead log aside); the oldest messages go first.
  std::uint64_t maxBytes = std::uint64_t{1024} << 20;
  /// Retention by age: messages received more than this many days ago go. Unset: kept.
  std::optional<int> maxDays;
  /// Told each problem for the user while the store runs, one line without a program prefix
  /// ("cannot write to the history …", "37 messages not kept …"); the same kind of problem at
  /// most once per `problemInterval`. Runs on the writer's thread; must return soon.
  std::function<void(const std::string& line)> onProblem;
  std::chrono::steady_clock::duration problemInterval = std::chrono::minutes(1);
  /// The queue's bounds: records beyond either are dropped and counted.
  std::size_t queueRecords = 20000;
  std::size_t queueBytes = std::size_t{64} << 20;
  /// How long records gather before the writer commits them (the first record waits at most
  /// this long); under load a batch commits as soon as it holds batchRecords.
  std::chrono::milliseconds commitDelay{50};
  std::size_t batchRecords = 2000;
  /// How much lower the writer's scheduling priority is than the program's (nice, per thread,
  /// at most 19): on a machine at full load serving comes first, and what the writer cannot
  /// store in time is dropped and counted. A message costs the writer about as much CPU time
  /// as a fifth of what answering a small POST costs the server, so at full load an equal share
  /// would cost serving a sixth of its rate.
  int writerNice = 19;
  /// For tests: the most pages the file may have (PRAGMA max_page_count); 0 for SQLite's own.
  std::uint32_t maxPageCount = 0;
};

/// The store a running program writes. Subscribe it to the records (ScopedMessageSubscription);
/// it queues each one (bounded; beyond the bound records are dropped and counted) and its writer
/// thread commits them in batches.
class HistoryStore : public MessageSubscriber {
 public:
  /// Told the highest id committed whenever it rises (after a batch commits here, or when
  /// another program sharing the store says it committed). Runs on the writer's thread or the
  /// store's listening thread; must return at once.
  using CommitListener = std::function<void(std::int64_t lastId)>;

  /// Opens a reader of this store for the calling thread. Null with `error` set when it cannot.
  virtual std::unique_ptr<HistoryReader> OpenReader(std::string& error) = 0;

  /// A snapshot of the writer's figures. Safe from any thread.
  virtual HistoryStats Stats() const = 0;

  /// Adds a listener; the returned number removes it. Safe from any thread.
  virtual int AddCommitListener(CommitListener listener) = 0;
  /// Removes a listener; returns once it no longer runs. Safe from any thread but a listener's.
  virtual void RemoveCommitListener(int id) = 0;

  /// Commits what is queued and stops the writer, within `deadline` (what is left then is lost
  /// and counted). Unsubscribe first. Main thread only; later calls do nothing.
  virtual void Close(std::chrono::milliseconds deadline) = 0;
};

/// Opens (creating it when missing) the history at `settings.path` and starts its writer. Null
/// with `problem` set (one line for the user, without a program prefix) when it cannot be
/// kept: a file that cannot be opened, one that is not an SQLite database, is damaged, is some
/// other program's database or was written by a newer Quillmere; such a file (or database) is
/// left exactly as it is. A PostgreSQL database that cannot be reached within 2 s gives a store
/// anyway, which queues and connects later, with `problem` saying so. Main thread, at start-up.
std::unique_ptr<HistoryStore> OpenHistoryStore(const HistorySettings& settings,
                                               std::string& problem);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_HISTORY_STORE_H
