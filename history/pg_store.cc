#include "history/pg_store.h"

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "history/pg_reader.h"
#include "history/pg_schema.h"

namespace quillmere {
namespace {

// How long the first connection at start may take, and each later one.
constexpr int kConnectTimeoutSeconds = 2;
// Connecting again: after the first, then twice as long each time, up to the last.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLastRetry{5000};
// How often messages older than the days limit are looked for.
constexpr std::chrono::minutes kAgeCheckInterval{1};
// COPY data is handed to libpq in pieces of about this size.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

constexpr const char* kCopySql =
    "COPY quillmere_messages(received_ms, run_log_stamp, stamp_from_network, scheme, method,"
    " peer_address, peer_port, truncated, size, text) FROM STDIN";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends `text` as a field of COPY's text format. PostgreSQL's text cannot hold NUL: it is kept
// as U+2400 (SYMBOL FOR NULL).
void AppendCopyText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\xE2\x90\x80";
        break;
      default:
        out += c;
    }
  }
}

void AppendCopyRow(std::string& out, const ReceivedMessage& m) {
  out += std::to_string(m.receivedMs);
  out += '\t';
  out += m.runLogStamp ? std::to_string(*m.runLogStamp) : "\\N";
  out += m.stampFromNetwork ? "\tt\t" : "\tf\t";
  AppendCopyText(out, m.scheme);
  out += '\t';
  AppendCopyText(out, m.method);
  out += '\t';
  AppendCopyText(out, m.peerAddress);
  out += '\t';
  out += std::to_string(m.peerPort);
  out += m.truncated ? "\tt\t" : "\tf\t";
  out += std::to_string(m.size);
  out += '\t';
  AppendCopyText(out, m.text);
  out += '\n';
}

std::string ResultError(PGconn* connection, const PgResult& result, const std::string& uri) {
  const char* message = result != nullptr ? PQresultErrorMessage(result.get()) : nullptr;
  if (message == nullptr || *message == '\0') return PgErrorLine(connection, uri);
  std::string text = message;
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string SchemaProblem(const std::string& shown, PgSchemaState state, int version) {
  if (state == PgSchemaState::kNewer) {
    return BothLanguages(
        "the history " + shown + " was written by a newer Quillmere (schema " +
            std::to_string(version) + "): it is left as it is and messages are not kept",
        "历史记录 " + shown + " 由较新版本的 Quillmere 写入，数据库保持原样，消息不会被保存");
  }
  return BothLanguages(
      "the history " + shown +
          " has a quillmere_messages table that is not a Quillmere history: it is left as"
          " it is and messages are not kept",
      "历史记录 " + shown + " 不是 Quillmere 的历史记录，数据库保持原样，消息不会被保存");
}

// Sizes the text index's pending list to the size limit: new rows' trigrams gather there and
// go into the index in bulk when it is full, which costs the writer far less than one by one,
// while searches read the list whole. A 64th of the limit, from 64 kB to 16 MB. Run where the
// schema is current; a role that does not own the index leaves it as it is.
void SizePendingList(PGconn* connection, std::uint64_t maxBytes) {
  const std::uint64_t kilobytes = std::clamp<std::uint64_t>(maxBytes / 64 / 1024, 64, 16384);
  const std::string option = "gin_pending_list_limit=" + std::to_string(kilobytes);
  PgResult current = PgExec(connection,
                            "SELECT coalesce($1 = ANY(reloptions), false) FROM pg_class"
                            " WHERE oid = 'quillmere_messages_text'::regclass",
                            {option});
  if (PgSucceeded(current) && PQntuples(current.get()) == 1 &&
      PQgetvalue(current.get(), 0, 0)[0] == 'f') {
    PgResult set(
        PQexec(connection, ("ALTER INDEX quillmere_messages_text SET (" + option + ")").c_str()));
  }
}

}  // namespace

PgHistoryStore::PgHistoryStore(PgConnection connection, HistorySettings settings)
    : BatchingHistoryStore(std::move(settings)),
      shown_(MaskDatabaseUri(settings_.path)),
      connection_(std::move(connection)) {
  stats_.writing = connection_ != nullptr;
  if (connection_) {
    cancel_ = PQgetCancel(connection_.get());
  } else {
    // OpenPgHistoryStore has just told that the database cannot be reached.
    MarkTold(Problem::kWrite);
  }
  listener_ = std::thread([this] { ListenerLoop(); });
  writer_ = std::thread([this] { WriterLoop(); });
}

PgHistoryStore::~PgHistoryStore() {
  Close(std::chrono::seconds(1));
}

std::unique_ptr<HistoryReader> PgHistoryStore::OpenReader(std::string& error) {
  return OpenHistoryReader(settings_.path, error);
}

void PgHistoryStore::Close(std::chrono::milliseconds deadline) {
  if (closed_) return;
  closed_ = true;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  finishBy_ = Clock::now() + deadline;
  wake_.notify_all();
  if (!finished_.wait_until(lock, finishBy_, [this] { return writerDone_; })) {
    // A write still runs: the statement under way is cancelled (a connection attempt ends by
    // its own timeout).
    if (cancel_ != nullptr) {
      char message[256];
      PQcancel(cancel_, message, sizeof message);
    }
  }
  lock.unlock();
  writer_.join();
  lock.lock();
  stopListening_ = true;
  wake_.notify_all();
  lock.unlock();
  listener_.join();
}

bool PgHistoryStore::Pause(Clock::time_point until, bool listener) {
  std::unique_lock lock(mutex_);
  if (listener) return wake_.wait_until(lock, until, [this] { return stopListening_; });
  return wake_.wait_until(lock, until, [this] { return stopping_; });
}

bool PgHistoryStore::Connect() {
  std::string error;
  PgConnection connection = ConnectPg(settings_.path, kConnectTimeoutSeconds, error);
  PgSchemaState state = PgSchemaState::kEmpty;
  int version = 0;
  if (connection && !ReadPgSchemaState(connection.get(), state, version, error)) {
    connection.reset();
  }
  if (connection && state != PgSchemaState::kCurrent &&
      !MigratePgSchema(connection.get(), state, version, error)) {
    connection.reset();
  }
  if (!connection) {
    {
      std::lock_guard lock(mutex_);
      stats_.writing = false;
    }
    Tell(Problem::kWrite, BothLanguages("cannot write to the history " + shown_ + ": " + error +
                                            "; messages wait in the queue until it can be reached",
                                        "无法写入历史记录 " + shown_ + "：" + error +
                                            "；消息在队列中等待，连上后写入"));
    return false;
  }
  if (state == PgSchemaState::kNewer || state == PgSchemaState::kForeign) {
    halted_ = true;
    {
      std::lock_guard lock(mutex_);
      stats_.writing = false;
      accepting_ = false;
    }
    Tell(Problem::kSchema, SchemaProblem(shown_, state, version), true);
    return false;
  }
  SizePendingList(connection.get(), settings_.maxBytes);
  PGcancel* cancel = PQgetCancel(connection.get());
  {
    std::lock_guard lock(mutex_);
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    cancel_ = cancel;
  }
  connection_ = std::move(connection);
  return true;
}

void PgHistoryStore::WriterLoop() {
  pthread_setname_np(pthread_self(), "history-writer");
  if (settings_.writerNice > 0) {
    const auto self = static_cast<id_t>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + settings_.writerNice, 19));
  }
  std::vector<Record> batch;
  std::chrono::milliseconds retry = kFirstRetry;
  bool waiting = false;  // for the database, until retryAt
  Clock::time_point retryAt{};
  std::unique_lock lock(mutex_);
  for (;;) {
    if (waiting) {
      // The database could not be reached: the batch waits, the queue fills (and drops beyond
      // its bounds), and the writer tries again at `retryAt` unless time is up.
      while (!(stopping_ && Clock::now() >= finishBy_) && Clock::now() < retryAt) {
        wake_.wait_until(lock, stopping_ ? std::min(retryAt, finishBy_) : retryAt);
      }
      if (stopping_ && Clock::now() >= finishBy_) break;
      waiting = false;
    } else if (batch.empty()) {
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (!stopping_) {
        wake_.wait_until(lock, firstQueuedAt_ + settings_.commitDelay,
                         [this] { return queue_.size() >= settings_.batchRecords || stopping_; });
      }
      if (halted_ || (stopping_ && (queue_.empty() || Clock::now() >= finishBy_))) break;
      if (queue_.empty()) continue;
      const std::size_t count = std::min(queue_.size(), settings_.batchRecords);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
      for (const Record& record : batch) queuedBytes_ -= RecordBytes(*record);
      if (!queue_.empty()) firstQueuedAt_ = Clock::now();
    } else if (stopping_ && Clock::now() >= finishBy_) {
      break;
    }
    lock.unlock();
    Outcome outcome = Outcome::kRetry;
    if (connection_ || (!halted_ && Connect())) outcome = WriteBatch(batch);
    if (outcome == Outcome::kRetry && !halted_) {
      connection_.reset();
      waiting = true;
      retryAt = Clock::now() + retry;
      retry = std::min(retry * 2, kLastRetry);
    } else if (!halted_) {
      retry = kFirstRetry;
      batch.clear();  // the records are freed outside the lock
    }
    ReportDropped(/*force=*/false);
    lock.lock();
    if (halted_) break;
  }
  // Whatever is left when time is up (or the schema forbids writing) is lost.
  const std::size_t left = queue_.size() + batch.size();
  stats_.dropped += left;
  if (accepting_) unreported_ += left;
  accepting_ = false;
  queue_.clear();
  queuedBytes_ = 0;
  lock.unlock();
  batch.clear();
  ReportDropped(/*force=*/true);
  lock.lock();
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  cancel_ = nullptr;
  lock.unlock();
  connection_.reset();
  lock.lock();
  writerDone_ = true;
  finished_.notify_all();
}

PgHistoryStore::Outcome PgHistoryStore::WriteBatch(const std::vector<Record>& batch) {
  PGconn* db = connection_.get();
  std::string error;
  std::int64_t lastId = 0;
  bool ok = false;
  do {
    // One writer's transaction at a time for the whole database: the ids each batch takes are
    // above those of every batch committed before it, so a reader never sees a lower id appear
    // after a higher one.
    PgResult begin(PQexec(db, "BEGIN"));
    if (!PgSucceeded(begin)) {
      error = ResultError(db, begin, settings_.path);
      break;
    }
    PgResult lock = PgExec(db, "SELECT pg_advisory_xact_lock($1)", {std::to_string(kPgWriteLock)});
    if (!PgSucceeded(lock)) {
      error = ResultError(db, lock, settings_.path);
      break;
    }
    PgResult copy(PQexec(db, kCopySql));
    if (copy == nullptr || PQresultStatus(copy.get()) != PGRES_COPY_IN) {
      error = ResultError(db, copy, settings_.path);
      break;
    }
    std::string data;
    bool sent = true;
    for (const Record& record : batch) {
      AppendCopyRow(data, *record);
      if (data.size() >= kCopyChunk) {
        sent = PQputCopyData(db, data.data(), static_cast<int>(data.size())) == 1;
        data.clear();
        if (!sent) break;
      }
    }
    if (sent && !data.empty()) {
      sent = PQputCopyData(db, data.data(), static_cast<int>(data.size())) == 1;
    }
    sent = PQputCopyEnd(db, sent ? nullptr : "the batch could not be sent") == 1 && sent;
    PgResult copied(PQgetResult(db));
    while (PgResult more{PQgetResult(db)}) {
    }
    if (!sent || !PgSucceeded(copied)) {
      error = ResultError(db, copied, settings_.path);
      break;
    }
    PgResult last =
        PgExec(db,
               "UPDATE quillmere_state SET last_id = currval('quillmere_messages_id_seq')"
               " RETURNING last_id, pg_notify($1, last_id::text)",
               {std::string(kPgChannel)});
    if (!PgInt(last)) {
      error = ResultError(db, last, settings_.path);
      break;
    }
    lastId = *PgInt(last);
    if (!KeepWithinLimits(lastId, error)) break;
    PgResult commit(PQexec(db, "COMMIT"));
    if (!PgSucceeded(commit)) {
      error = ResultError(db, commit, settings_.path);
      break;
    }
    ok = true;
  } while (false);

  if (!ok) {
    const bool broken = PQstatus(db) != CONNECTION_OK;
    if (!broken) PgResult rollback(PQexec(db, "ROLLBACK"));
    bool stoppedByClose = false;
    {
      std::lock_guard lock(mutex_);
      stats_.writing = false;
      stoppedByClose = stopping_ && Clock::now() >= finishBy_;
      // A broken connection keeps the batch for the next one; any other failure loses it.
      if (!broken) stats_.dropped += batch.size();
    }
    if (!stoppedByClose) {
      Tell(Problem::kWrite,
           BothLanguages("cannot write to the history " + shown_ + ": " + error +
                             (broken ? "; messages wait in the queue until it can be reached" : ""),
                         "无法写入历史记录 " + shown_ + "：" + error +
                             (broken ? "；消息在队列中等待，连上后写入" : "")));
    }
    return broken ? Outcome::kRetry : Outcome::kLost;
  }
  if (vacuum_) {
    // The room of removed messages is reused once VACUUM has marked it free (a role that does not
    // own the table gets a warning and nothing is done; autovacuum does it later).
    vacuum_ = false;
    PgResult vacuum(PQexec(db, "VACUUM quillmere_messages"));
  }
  {
    std::lock_guard lock(mutex_);
    stats_.written += batch.size();
    ++stats_.batches;
    stats_.writing = true;
  }
  Announce(lastId);
  return Outcome::kWritten;
}

bool PgHistoryStore::KeepWithinLimits(std::int64_t lastId, std::string& error) {
  PGconn* db = connection_.get();
  const std::string next = std::to_string(lastId + 1);
  const auto now = Clock::now();
  if (settings_.maxDays && (!lastAgeCheck_ || now - *lastAgeCheck_ >= kAgeCheckInterval)) {
    lastAgeCheck_ = now;
    const std::int64_t cutoff = NowMs() - std::int64_t{*settings_.maxDays} * 24 * 3600 * 1000;
    // Everything before the oldest message young enough goes (ids rise with time, near enough).
    PgResult removed = PgExec(
        db,
        "DELETE FROM quillmere_messages WHERE id < coalesce((SELECT id FROM quillmere_messages"
        " WHERE received_ms >= $1 ORDER BY id LIMIT 1), $2)",
        {std::to_string(cutoff), next});
    if (!PgSucceeded(removed)) {
      error = ResultError(db, removed, settings_.path);
      return false;
    }
    if (std::atoll(PQcmdTuples(removed.get())) > 0) vacuum_ = true;
  }
  // By size: PostgreSQL does not give the room of removed rows back to the file system but
  // reuses it, so the tables' size alone cannot tell what is kept. The first time they are over
  // the limit, the number of rows that fit is learnt from their size; from then on the oldest
  // rows beyond it go (down to nine tenths, so removals come in steps), and when the tables still
  // grow by more than 5% (longer messages) the number is lowered in proportion.
  PgResult size = PgExec(db,
                         "SELECT pg_total_relation_size('quillmere_messages'),"
                         " (SELECT min(id) FROM quillmere_messages)");
  if (!PgSucceeded(size)) {
    error = ResultError(db, size, settings_.path);
    return false;
  }
  const std::int64_t bytes = PgInt(size, 0, 0).value_or(0);
  const std::optional<std::int64_t> oldest = PgInt(size, 0, 1);
  if (!oldest) return true;
  const std::int64_t rows = lastId - *oldest + 1;
  const auto limit = static_cast<double>(settings_.maxBytes);
  if (static_cast<double>(bytes) > limit) {
    if (!rowCap_) {
      rowCap_ =
          static_cast<std::int64_t>(static_cast<double>(rows) * limit / static_cast<double>(bytes));
      capSize_ = bytes;
    } else if (static_cast<double>(bytes) > static_cast<double>(capSize_) * 1.05) {
      rowCap_ =
          static_cast<std::int64_t>(static_cast<double>(*rowCap_) * static_cast<double>(capSize_) /
                                    static_cast<double>(bytes));
      capSize_ = bytes;
    }
  }
  if (rowCap_ && rows > *rowCap_) {
    const std::int64_t keep = std::max<std::int64_t>(1, *rowCap_ * 9 / 10);
    PgResult removed = PgExec(db, "DELETE FROM quillmere_messages WHERE id <= $1",
                              {std::to_string(lastId - keep)});
    if (!PgSucceeded(removed)) {
      error = ResultError(db, removed, settings_.path);
      return false;
    }
    vacuum_ = true;
  }
  return true;
}

void PgHistoryStore::ListenerLoop() {
  pthread_setname_np(pthread_self(), "history-listen");
  PgConnection connection;
  std::chrono::milliseconds retry = kFirstRetry;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopListening_) break;
    }
    if (!connection) {
      std::string error;
      connection = ConnectPg(settings_.path, kConnectTimeoutSeconds, error);
      if (connection) {
        PgResult listen(PQexec(connection.get(), (std::string("LISTEN ") + kPgChannel).c_str()));
        if (!PgSucceeded(listen)) connection.reset();
      }
      if (!connection) {
        if (Pause(Clock::now() + retry, /*listener=*/true)) break;
        retry = std::min(retry * 2, kLastRetry);
        continue;
      }
      retry = kFirstRetry;
      // What was committed while nobody listened.
      PgResult last(PQexec(connection.get(), "SELECT last_id FROM quillmere_state"));
      if (std::optional<std::int64_t> id = PgInt(last)) Announce(*id);
    }
    pollfd socket{PQsocket(connection.get()), POLLIN, 0};
    const int ready = poll(&socket, 1, 100);  // the end is looked for ten times a second
    if (ready < 0 && errno != EINTR) {
      connection.reset();
      continue;
    }
    if (ready <= 0) continue;
    if (PQconsumeInput(connection.get()) == 0) {
      connection.reset();
      continue;
    }
    std::int64_t highest = 0;
    while (PGnotify* notice = PQnotifies(connection.get())) {
      highest = std::max<std::int64_t>(highest, std::strtoll(notice->extra, nullptr, 10));
      PQfreemem(notice);
    }
    if (highest > 0) Announce(highest);
  }
}

std::unique_ptr<HistoryStore> OpenPgHistoryStore(const HistorySettings& settings,
                                                 std::string& problem) {
  const std::string shown = MaskDatabaseUri(settings.path);
  std::string error;
  PgConnection connection = ConnectPg(settings.path, kConnectTimeoutSeconds, error);
  if (connection) {
    PgSchemaState state = PgSchemaState::kEmpty;
    int version = 0;
    if (!ReadPgSchemaState(connection.get(), state, version, error) ||
        (state != PgSchemaState::kCurrent &&
         !MigratePgSchema(connection.get(), state, version, error))) {
      problem = BothLanguages(
          "cannot keep the history in " + shown + ": " + error + "; messages are not kept",
          "无法在 " + shown + " 中保存历史记录：" + error + "，消息不会被保存");
      return nullptr;
    }
    if (state == PgSchemaState::kNewer || state == PgSchemaState::kForeign) {
      problem = SchemaProblem(shown, state, version);
      return nullptr;
    }
    SizePendingList(connection.get(), settings.maxBytes);
  } else {
    // Serving does not wait for the database: the store queues and connects on its own.
    problem = BothLanguages(
        "cannot reach the history " + shown + " yet: " + error +
            "; messages wait in the queue until it can be reached",
        "暂时无法连接历史记录 " + shown + "：" + error + "；消息在队列中等待，连上后写入");
  }
  return std::make_unique<PgHistoryStore>(std::move(connection), settings);
}

}  // namespace quillmere
