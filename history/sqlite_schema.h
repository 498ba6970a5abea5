// The SQLite history's schema: its version, the migrations that bring a file up to it, and the
// parts of its text index.
//
// The messages are one table, `messages`, its rowid `id`. Their text is indexed by FTS5's
// trigram tokenizer in parts, each an external-content table `message_text_N` over `messages`
// holding the rows from its first id up to the next part's first id. The writer puts each new
// row into the newest part itself, in the statement after the row's own: an insert trigger
// would cost about five times the whole insert, as FTS5 writes its pending entries out at every
// statement savepoint and a trigger opens one per row. A trigger per part takes out the rows of
// its range deleted from `messages`, by whoever deletes them.
//
// Each text is indexed with an end mark, U+001F, after it (the view `message_text_source` gives
// the index the same text), so every two characters of a message begin one of its trigrams, the
// last two included: a two-character search looks up the trigrams that begin with them in the
// index's vocabulary instead of reading every message. Retention removes the oldest part
// whole (its table dropped, its rows deleted), which gives its room back at once; deleting rows
// one by one from a single index would leave their entries behind until the index merged the
// segments that hold them, so the file would keep growing past its limit.
//
// Threads: the functions take a connection and run on its thread.
#ifndef QUILLMERE_HISTORY_SQLITE_SCHEMA_H
#define QUILLMERE_HISTORY_SQLITE_SCHEMA_H

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "history/sqlite_db.h"

namespace quillmere {

/// PRAGMA application_id of a Quillmere history: "QMH1".
inline constexpr std::int64_t kHistoryApplicationId = 0x514D4831;
/// PRAGMA user_version of the schema this program writes.
inline constexpr int kHistorySchemaVersion = 1;

/// What a file holds, as read before anything is written to it.
enum class SchemaState {
  kEmpty,    ///< no tables yet: a new file
  kOlder,    ///< a history of an older schema, to be migrated
  kCurrent,  ///< a history of this program's schema
  kNewer,    ///< a history of a newer program: left untouched
  kForeign,  ///< an SQLite database that is not a history: left untouched
};

/// Reads the application id, the version and whether the file has tables, writing nothing.
/// The SQLite result code: SQLITE_OK, else the failure (SQLITE_NOTADB for a file that is not a
/// database, SQLITE_CORRUPT for a damaged one). `version` receives the file's user_version.
int ReadSchemaState(SqliteDb& db, SchemaState& state, int& version);

/// Brings an empty or older file to kHistorySchemaVersion, each migration in a transaction of
/// its own that first checks the version again (another program may have migrated meanwhile).
/// SQLITE_OK, or the failure's code (the connection's ErrorText says more).
int MigrateSchema(SqliteDb& db);

/// One part of the text index: its number and the first id it holds.
struct TextPart {
  std::int64_t part = 0;
  std::int64_t firstId = 0;
};

/// The parts, oldest first. SQLITE_OK or the failure's code.
int ReadTextParts(SqliteDb& db, std::vector<TextPart>& parts);
/// The same with a statement from PrepareTextParts, run again each time.
int ReadTextParts(SqliteStatement& statement, std::vector<TextPart>& parts);
SqliteStatement PrepareTextParts(SqliteDb& db);

/// The id the next message gets: one above `highestId` (SELECT max(id) FROM messages), or the
/// newest part's first id when that is higher, as it is when retention has removed every
/// message (it starts a new part at the next id before it drops the old one). So no id is given
/// twice and a reader's "after id N" stays a true position.
std::int64_t NextMessageId(std::optional<std::int64_t> highestId,
                           const std::vector<TextPart>& parts);

/// The name of a part's table: "message_text_3".
std::string TextPartTable(std::int64_t part);

/// The end mark indexed after each text: U+001F.
inline constexpr char kTextEndMark = '\x1F';

/// The statement that puts a new row's text into a part: parameters the id and the text (the
/// end mark is added).
std::string TextPartInsertSql(std::int64_t part);

/// Starts part `next.part` at `next.firstId` (the next id to be given) after `current`, whose
/// range now ends there: creates its table and its delete trigger, and bounds the delete
/// trigger of `current`. Inside the caller's transaction. SQLITE_OK or the failure's code.
int StartTextPart(SqliteDb& db, const std::optional<TextPart>& current, const TextPart& next);

/// Drops the oldest part, `oldest`, whose range ends before `nextFirstId`: its table and trigger,
/// its rows of `messages` and its entry. Inside the caller's transaction. SQLITE_OK or the code.
int DropTextPart(SqliteDb& db, const TextPart& oldest, std::int64_t nextFirstId);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_SQLITE_SCHEMA_H
