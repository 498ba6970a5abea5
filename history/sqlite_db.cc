/*
 * Implements the thin SQLite wrapper: opening a connection with process-wide settings applied
 * once, moving and finalizing prepared statements, and preparing and running SQL. Open configures
 * SQLite before its first use. Prepare hands out statements that their owners finalize. QueryInt
 * combines Prepare with one Step for queries that return a single number. The remaining functions
 * turn result codes into the error texts and damage checks the history shows.
 */
#include "history/sqlite_db.h"

#include <mutex>
#include <utility>

namespace quillmere {
namespace {

// SQLite's process-wide settings, before its first use: no memory statistics, which would take
// a global mutex around every allocation of every connection.
void ConfigureSqlite() {
  // call_once runs the configuration once across threads, and always before sqlite3_initialize,
  // since process-wide settings are only accepted before SQLite starts.
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // fails harmlessly once SQLite has started
    sqlite3_initialize();
  });
}

}  // namespace

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // Finalizes the statement held so far before taking the other's; the self-check keeps a
    // self-move from finalizing the statement it would keep.
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

std::string SqliteStatement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return {};
  // The length comes from sqlite3_column_bytes, asked after the text, so text with embedded NUL
  // bytes is kept whole; a NULL column gives an empty string.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

bool SqliteDb::Open(const std::string& path, Mode mode) {
  ConfigureSqlite();
  Close();
  const int flags = (mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // A failed open may still allocate a handle carrying the message; it is closed either way, and
    // the message is kept in openError_ for ErrorText.
    openError_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  return true;
}

void SqliteDb::Close() {
  // Statements are finalized by their owners first; close_v2 copes should one remain.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int SqliteDb::Exec(const char* sql) {
  if (db_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

SqliteStatement SqliteDb::Prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* statement = nullptr;
  if (db_ == nullptr) return SqliteStatement();
  const int code =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                         persistent ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return SqliteStatement();
  }
  return SqliteStatement(statement);
}

std::optional<std::int64_t> SqliteDb::QueryInt(const char* sql, int* code) {
  SqliteStatement statement = Prepare(sql);
  // An invalid statement reports the connection's code from the failed prepare.
  int result = statement.valid() ? statement.Step() : ErrorCode();
  if (code != nullptr) *code = result;
  // A NULL first column returns nothing although `code` is SQLITE_ROW.
  if (result != SQLITE_ROW || statement.IsNull(0)) return std::nullopt;
  return statement.Int(0);
}

std::string SqliteDb::ErrorText() const {
  if (db_ == nullptr) return openError_.empty() ? "not open" : openError_;
  return sqlite3_errmsg(db_);
}

bool IsDamagedCode(int code) {
  // The low byte of an extended code is its primary code, so every extended variant of CORRUPT or
  // NOTADB counts as damaged.
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace quillmere
