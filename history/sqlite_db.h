// A thin RAII layer over SQLite's C API: a connection and its prepared statements, with the
// error texts the history shows. Nothing here knows the history's schema.
//
// Threads: a SqliteDb and its statements belong to one thread at a time (connections are opened
// without SQLite's own mutex); handing one to another thread needs a happens-before, such as
// starting that thread. Interrupt alone may be called from any thread.
#ifndef QUILLMERE_HISTORY_SQLITE_DB_H
#define QUILLMERE_HISTORY_SQLITE_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// One prepared statement. Bind* number parameters from 1; Step runs it one row further.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatement() { sqlite3_finalize(statement_); }
  SqliteStatement(SqliteStatement&& other) noexcept : statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool valid() const { return statement_ != nullptr; }

  void BindInt(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void BindNull(int index) { sqlite3_bind_null(statement_, index); }
  /// Binds `text` (UTF-8) without copying it: it must outlive the statement's next Reset.
  void BindText(int index, std::string_view text) {
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }

  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(statement_); }
  /// Ready to run again; the bindings stay.
  void Reset() { sqlite3_reset(statement_); }
  /// Reset and every parameter unbound.
  void Clear() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string Text(int column) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
};

/// One connection. Open fails into `error()`; every later call on a failed one fails too.
class SqliteDb {
 public:
  enum class Mode { kReadOnly, kReadWriteCreate };

  SqliteDb() = default;
  ~SqliteDb() { Close(); }
  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&&) = delete;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  /// Opens `path`. False with ErrorText set when it cannot.
  bool Open(const std::string& path, Mode mode);
  void Close();
  bool valid() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  /// Runs one or more statements that return no rows; the SQLite result code.
  int Exec(const char* sql);
  /// Prepares `sql` to be run many times; an invalid statement when it fails (see ErrorText).
  SqliteStatement Prepare(std::string_view sql, bool persistent = false);
  /// The first column of the first row of `sql`, or nothing when there is no row or it fails
  /// (`code` tells which: SQLITE_ROW, SQLITE_DONE or the error).
  std::optional<std::int64_t> QueryInt(const char* sql, int* code = nullptr);

  /// Cuts the statement that runs short (SQLITE_INTERRUPT). Safe from any thread while the
  /// connection is open.
  void Interrupt() { sqlite3_interrupt(db_); }

  /// The extended result code and the message of the last failure on this connection.
  int ErrorCode() const { return db_ == nullptr ? SQLITE_CANTOPEN : sqlite3_extended_errcode(db_); }
  std::string ErrorText() const;

 private:
  sqlite3* db_ = nullptr;
  std::string openError_;  // why Open failed when db_ is null
};

/// True for the result codes that say the file is not a database SQLite can read or is damaged.
bool IsDamagedCode(int code);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_SQLITE_DB_H
