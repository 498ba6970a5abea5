#include "history/sqlite_store.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "history/sqlite_reader.h"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

// How long a write waits for another program's write to end, at most.
constexpr std::chrono::milliseconds kBusyLimit{5000};
// How often messages older than the days limit are looked for.
constexpr std::chrono::minutes kAgeCheckInterval{1};
// The write-ahead log is cut back to this size after a checkpoint.
constexpr std::int64_t kJournalSizeLimit = std::int64_t{64} << 20;

constexpr const char* kInsertSql =
    "INSERT INTO messages(id, received_ms, run_log_stamp, stamp_from_network, scheme, method,"
    " peer_address, peer_port, truncated, size, text) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string NotKept(const std::string& path, const std::string& why, const std::string& whyZh) {
  return BothLanguages(
      "the history " + path + " " + why + ": it is left as it is and messages are not kept",
      "历史记录 " + path + " " + whyZh + "，文件保持原样，消息不会被保存");
}

std::string DamagedLine(const std::string& path, const std::string& reason) {
  return NotKept(path, "cannot be used (" + reason + ")", "无法使用（" + reason + "）");
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SqliteHistoryStore::SqliteHistoryStore(SqliteDb db, HistorySettings settings, bool check)
    : BatchingHistoryStore(std::move(settings)), db_(std::move(db)) {
  sqlite3_busy_handler(db_.handle(), &SqliteHistoryStore::OnBusy, this);
  insert_ = db_.Prepare(kInsertSql, /*persistent=*/true);
  highestId_ = db_.Prepare("SELECT max(id) FROM messages", /*persistent=*/true);
  pageCount_ = db_.Prepare("PRAGMA page_count", /*persistent=*/true);
  freePages_ = db_.Prepare("PRAGMA freelist_count", /*persistent=*/true);
  oldestId_ = db_.Prepare("SELECT min(id) FROM messages", /*persistent=*/true);
  textParts_ = PrepareTextParts(db_);
  pageSize_ = db_.QueryInt("PRAGMA page_size").value_or(4096);
  stats_.writing = true;
  writer_ = std::thread([this, check] { WriterLoop(check); });
}

SqliteHistoryStore::~SqliteHistoryStore() {
  Close(std::chrono::seconds(1));
}

int SqliteHistoryStore::OnBusy(void* self, int count) {
  auto* store = static_cast<SqliteHistoryStore*>(self);
  constexpr std::chrono::milliseconds kPause{5};
  if (store->pastDeadline_.load(std::memory_order_relaxed) || count * kPause >= kBusyLimit) {
    return 0;
  }
  std::this_thread::sleep_for(kPause);
  return 1;
}

std::unique_ptr<HistoryReader> SqliteHistoryStore::OpenReader(std::string& error) {
  return OpenHistoryReader(settings_.path, error);
}

void SqliteHistoryStore::Close(std::chrono::milliseconds deadline) {
  if (closed_) return;
  closed_ = true;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  finishBy_ = Clock::now() + deadline;
  wake_.notify_all();
  if (!finished_.wait_until(lock, finishBy_, [this] { return writerDone_; })) {
    // A write still runs: the busy handler gives up and the statement under way is cut short.
    pastDeadline_ = true;
    db_.Interrupt();
    wake_.notify_all();
  }
  lock.unlock();
  writer_.join();
}

void SqliteHistoryStore::WriterLoop(bool check) {
  pthread_setname_np(pthread_self(), "history-writer");
  if (settings_.writerNice > 0) {
    // Serving comes first: on a machine at full load the writer gets what the server leaves,
    // and what it cannot store in time is dropped and counted. On Linux, nice is per thread.
    const auto self = static_cast<id_t>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + settings_.writerNice, 19));
  }
  if (check) {
    // A file damaged past its first page shows here, before anything is written to it. A check
    // that cannot run (the file is busy) leaves the writes to find out.
    SqliteStatement quickCheck = db_.Prepare("PRAGMA quick_check");
    const int code = quickCheck.valid() ? quickCheck.Step() : db_.ErrorCode();
    const std::string result = code == SQLITE_ROW ? quickCheck.Text(0) : db_.ErrorText();
    quickCheck = SqliteStatement();
    if ((code == SQLITE_ROW && result != "ok") || IsDamagedCode(code)) {
      Fail(SQLITE_CORRUPT, 0);
      halted_ = true;
      Tell(Problem::kDamaged,
           DamagedLine(settings_.path,
                       code == SQLITE_ROW ? "database disk image is malformed" : result),
           true);
    } else if ((code & 0xFF) == SQLITE_INTERRUPT) {
      halted_ = true;  // closed during the check: nothing more is written
    }
  }

  std::vector<Record> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (!stopping_) {
      wake_.wait_until(lock, firstQueuedAt_ + settings_.commitDelay,
                       [this] { return queue_.size() >= settings_.batchRecords || stopping_; });
    }
    if (queue_.empty() || (stopping_ && Clock::now() >= finishBy_) || halted_) {
      if (stopping_ || halted_) break;
      continue;
    }
    const std::size_t count = std::min(queue_.size(), settings_.batchRecords);
    batch.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    for (const Record& record : batch) queuedBytes_ -= RecordBytes(*record);
    if (!queue_.empty()) firstQueuedAt_ = Clock::now();
    lock.unlock();
    WriteBatch(batch);
    batch.clear();  // the records are freed outside the lock
    ReportDropped(/*force=*/false);
    lock.lock();
  }
  // Whatever is left when time is up or the file is damaged is lost.
  const std::size_t left = queue_.size();
  stats_.dropped += left;
  if (accepting_) unreported_ += left;
  accepting_ = false;
  queue_.clear();
  queuedBytes_ = 0;
  lock.unlock();
  ReportDropped(/*force=*/true);
  for (SqliteStatement* statement :
       {&insert_, &highestId_, &pageCount_, &freePages_, &oldestId_, &textParts_, &partInsert_}) {
    *statement = SqliteStatement();  // finalized on the connection's thread
  }
  lock.lock();
  writerDone_ = true;
  finished_.notify_all();
}

bool SqliteHistoryStore::WriteBatch(const std::vector<Record>& batch) {
  int code = db_.Exec("BEGIN IMMEDIATE");
  // The newest part of the text index takes the new rows (another program sharing the file may
  // have started a new one).
  std::vector<TextPart> parts;
  if (code == SQLITE_OK) code = ReadTextParts(textParts_, parts);
  if (code == SQLITE_OK && parts.empty()) code = SQLITE_CORRUPT;
  if (code == SQLITE_OK && parts.back().part != insertPart_) {
    partInsert_ = db_.Prepare(TextPartInsertSql(parts.back().part), /*persistent=*/true);
    insertPart_ = partInsert_.valid() ? parts.back().part : 0;
    if (!partInsert_.valid()) code = db_.ErrorCode();
  }
  std::int64_t nextId = 0;
  if (code == SQLITE_OK) {
    code = highestId_.Step();
    if (code == SQLITE_ROW) {
      nextId = NextMessageId(highestId_.IsNull(0) ? std::nullopt : std::optional(highestId_.Int(0)),
                             parts);
      code = SQLITE_OK;
    }
    highestId_.Reset();
  }
  for (std::size_t i = 0; code == SQLITE_OK && i < batch.size(); ++i) {
    const ReceivedMessage& m = *batch[i];
    const std::int64_t id = nextId++;
    insert_.BindInt(1, id);
    insert_.BindInt(2, m.receivedMs);
    if (m.runLogStamp) {
      insert_.BindInt(3, *m.runLogStamp);
    } else {
      insert_.BindNull(3);
    }
    insert_.BindInt(4, m.stampFromNetwork ? 1 : 0);
    insert_.BindText(5, m.scheme);
    insert_.BindText(6, m.method);
    insert_.BindText(7, m.peerAddress);
    insert_.BindInt(8, m.peerPort);
    insert_.BindInt(9, m.truncated ? 1 : 0);
    insert_.BindInt(10, static_cast<std::int64_t>(m.size));
    insert_.BindText(11, m.text);
    code = insert_.Step();
    insert_.Clear();
    if (code != SQLITE_DONE) break;
    partInsert_.BindInt(1, id);
    partInsert_.BindText(2, m.text);
    code = partInsert_.Step();
    partInsert_.Clear();
    if (code == SQLITE_DONE) code = SQLITE_OK;
  }
  if (code == SQLITE_OK) code = KeepWithinLimits(parts, nextId);
  if (code == SQLITE_OK) code = db_.Exec("COMMIT");
  if (code != SQLITE_OK) {
    // The connection's own error when it has one, else the code this batch stopped at.
    const int reported = db_.ErrorCode();
    const bool ownError =
        reported != SQLITE_OK && reported != SQLITE_ROW && reported != SQLITE_DONE;
    if (ownError) code = reported;
    const std::string reason = ownError ? db_.ErrorText() : sqlite3_errstr(code);
    if (sqlite3_get_autocommit(db_.handle()) == 0) db_.Exec("ROLLBACK");
    Fail(code, batch.size());
    if (IsDamagedCode(code)) {
      halted_ = true;
      Tell(Problem::kDamaged, DamagedLine(settings_.path, reason), true);
    } else if ((code & 0xFF) != SQLITE_INTERRUPT) {
      Tell(Problem::kWrite,
           BothLanguages("cannot write to the history " + settings_.path + ": " + reason,
                         "无法写入历史记录 " + settings_.path + "：" + reason));
    }
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    stats_.written += batch.size();
    ++stats_.batches;
    stats_.writing = true;
  }
  Announce(nextId - 1);
  // FTS5 writes a transaction's new index rows when it commits, after KeepWithinLimits measured
  // the file: a batch whose index took the file over the limit is followed by one more round.
  const std::optional<std::int64_t> pages = db_.QueryInt("PRAGMA page_count");
  if (pages && *pages > static_cast<std::int64_t>(settings_.maxBytes) / pageSize_) {
    code = db_.Exec("BEGIN IMMEDIATE");
    if (code == SQLITE_OK) code = KeepWithinLimits(parts, nextId);
    if (code == SQLITE_OK) code = db_.Exec("COMMIT");
    // A round that fails is tried again after the next batch.
    if (code != SQLITE_OK && sqlite3_get_autocommit(db_.handle()) == 0) db_.Exec("ROLLBACK");
  }
  return true;
}

void SqliteHistoryStore::Fail(int code, std::size_t lost) {
  std::lock_guard lock(mutex_);
  stats_.dropped += lost;
  stats_.writing = false;
  if (IsDamagedCode(code)) accepting_ = false;
}

int SqliteHistoryStore::KeepWithinLimits(std::vector<TextPart>& parts, std::int64_t nextId) {
  int code = SQLITE_OK;
  // Runs one of the prepared statements that give one number; nothing when it gives no row.
  auto number = [&](SqliteStatement& statement) -> std::optional<std::int64_t> {
    code = statement.valid() ? statement.Step() : db_.ErrorCode();
    std::optional<std::int64_t> value;
    if (code == SQLITE_ROW && !statement.IsNull(0)) value = statement.Int(0);
    statement.Reset();
    return value;
  };

  const auto now = Clock::now();
  if (settings_.maxDays && (!lastAgeCheck_ || now - *lastAgeCheck_ >= kAgeCheckInterval)) {
    lastAgeCheck_ = now;
    const std::int64_t cutoff = NowMs() - std::int64_t{*settings_.maxDays} * 24 * 3600 * 1000;
    // The oldest message young enough: everything before it goes (ids rise with time, near
    // enough; a message stamped out of order goes when the ones around it do).
    SqliteStatement firstKept =
        db_.Prepare("SELECT id FROM messages WHERE received_ms >= ? ORDER BY id LIMIT 1");
    if (!firstKept.valid()) return db_.ErrorCode();
    firstKept.BindInt(1, cutoff);
    code = firstKept.Step();
    if (code != SQLITE_ROW && code != SQLITE_DONE) return code;
    const std::int64_t keepFrom = code == SQLITE_ROW ? firstKept.Int(0) : nextId;
    firstKept = SqliteStatement();
    if ((code = RemoveBelow(parts, keepFrom, nextId)) != SQLITE_OK) return code;
  }

  auto sizes = [&](std::int64_t& pages, std::int64_t& used) {
    pages = number(pageCount_).value_or(0);
    if (code != SQLITE_ROW) return false;
    used = pages - number(freePages_).value_or(0);
    return code == SQLITE_ROW;
  };
  const auto maxPages = static_cast<std::int64_t>(settings_.maxBytes) / pageSize_;
  std::int64_t pages = 0;
  std::int64_t used = 0;
  if (!sizes(pages, used)) return code;
  // The newest part is closed once it holds its share of the limit, by the mean size of a
  // message so far. A new part takes pages of its own, so this comes before the size is held
  // to the limit.
  const std::int64_t oldest = number(oldestId_).value_or(nextId);
  if (code != SQLITE_ROW) return code;
  if (nextId > oldest && nextId > parts.back().firstId) {
    const double pagesPerMessage = static_cast<double>(used) / static_cast<double>(nextId - oldest);
    const double newestPages = pagesPerMessage * static_cast<double>(nextId - parts.back().firstId);
    if (newestPages * kTextParts >= static_cast<double>(maxPages)) {
      const TextPart next{parts.back().part + 1, nextId};
      if ((code = StartTextPart(db_, parts.back(), next)) != SQLITE_OK) return code;
      parts.push_back(next);
      if (!sizes(pages, used)) return code;
    }
  }
  // Over the limit: the oldest part goes whole, until the rest fits. When the newest part
  // alone does not fit (the limit was lowered), it is closed and goes too.
  while (used > maxPages && nextId > parts.front().firstId) {
    const std::int64_t end = parts.size() > 1 ? parts[1].firstId : nextId;
    if ((code = RemoveBelow(parts, end, nextId)) != SQLITE_OK) return code;
    if (!sizes(pages, used)) return code;
  }
  // A file larger than the limit (it was lowered) gives its free pages back.
  if (pages > maxPages && pages > used) {
    const std::string vacuum = "PRAGMA incremental_vacuum(" +
                               std::to_string(std::min(pages - used, pages - maxPages)) + ")";
    if ((code = db_.Exec(vacuum.c_str())) != SQLITE_OK) return code;
  }
  return SQLITE_OK;
}

int SqliteHistoryStore::RemoveBelow(std::vector<TextPart>& parts, std::int64_t firstKept,
                                    std::int64_t nextId) {
  int code = SQLITE_OK;
  // Whole parts below the line are dropped; the newest part is closed first when it is one.
  while (!parts.empty()) {
    const std::int64_t end = parts.size() > 1 ? parts[1].firstId : nextId;
    if (end > firstKept || parts.front().firstId >= nextId) break;
    if (parts.size() == 1) {
      const TextPart next{parts.front().part + 1, nextId};
      if ((code = StartTextPart(db_, parts.front(), next)) != SQLITE_OK) return code;
      parts.push_back(next);
    }
    if ((code = DropTextPart(db_, parts.front(), end)) != SQLITE_OK) return code;
    parts.erase(parts.begin());
  }
  // The rest of the line falls inside a part: its rows go one by one.
  if (!parts.empty() && firstKept > parts.front().firstId) {
    SqliteStatement remove = db_.Prepare("DELETE FROM messages WHERE id < ?");
    if (!remove.valid()) return db_.ErrorCode();
    remove.BindInt(1, firstKept);
    code = remove.Step();
    if (code != SQLITE_DONE) return code;
  }
  return SQLITE_OK;
}

std::unique_ptr<HistoryStore> OpenSqliteHistoryStore(const HistorySettings& settings,
                                                     std::string& problem) {
  const std::string& path = settings.path;
  SqliteDb db;
  if (!db.Open(path, SqliteDb::Mode::kReadWriteCreate)) {
    problem = BothLanguages(
        "cannot open the history " + path + ": " + db.ErrorText() + "; messages are not kept",
        "无法打开历史记录 " + path + "，消息不会被保存");
    return nullptr;
  }
  sqlite3_busy_timeout(db.handle(), static_cast<int>(kBusyLimit.count()));
  SchemaState state = SchemaState::kEmpty;
  int version = 0;
  int code = ReadSchemaState(db, state, version);
  if (code != SQLITE_OK) {
    problem = IsDamagedCode(code) ? DamagedLine(path, db.ErrorText())
                                  : BothLanguages("cannot open the history " + path + ": " +
                                                      db.ErrorText() + "; messages are not kept",
                                                  "无法打开历史记录 " + path + "，消息不会被保存");
    return nullptr;
  }
  if (state == SchemaState::kNewer) {
    problem =
        NotKept(path, "was written by a newer Quillmere (schema " + std::to_string(version) + ")",
                "由较新版本的 Quillmere 写入");
    return nullptr;
  }
  if (state == SchemaState::kForeign) {
    problem = NotKept(path, "is not a Quillmere history", "不是 Quillmere 的历史记录");
    return nullptr;
  }
  // Only now is anything written. A new file frees pages it no longer needs on request; every
  // file is written through a write-ahead log, which readers never wait for and which a crash
  // cannot leave half applied.
  if (state == SchemaState::kEmpty) code = db.Exec("PRAGMA auto_vacuum = INCREMENTAL");
  SqliteStatement journal = db.Prepare("PRAGMA journal_mode = WAL");
  if (code == SQLITE_OK &&
      (!journal.valid() || journal.Step() != SQLITE_ROW || journal.Text(0) != "wal")) {
    code = db.ErrorCode() == SQLITE_OK ? SQLITE_CANTOPEN : db.ErrorCode();
  }
  journal = SqliteStatement();
  if (code == SQLITE_OK && state != SchemaState::kCurrent) code = MigrateSchema(db);
  if (code == SQLITE_OK) {
    const std::string pragmas =
        "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = " +
        std::to_string(kJournalSizeLimit) +
        (settings.maxPageCount > 0
             ? "; PRAGMA max_page_count = " + std::to_string(settings.maxPageCount)
             : std::string());
    code = db.Exec(pragmas.c_str());
  }
  if (code != SQLITE_OK) {
    problem = IsDamagedCode(db.ErrorCode())
                  ? DamagedLine(path, db.ErrorText())
                  : BothLanguages("cannot write to the history " + path + ": " + db.ErrorText() +
                                      "; messages are not kept",
                                  "无法写入历史记录 " + path + "，消息不会被保存");
    return nullptr;
  }
  const bool existed = state != SchemaState::kEmpty;
  return std::make_unique<SqliteHistoryStore>(std::move(db), settings, existed);
}

}  // namespace quillmere
