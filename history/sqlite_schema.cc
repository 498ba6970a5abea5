#include "history/sqlite_schema.h"

#include <algorithm>

namespace quillmere {
namespace {

// Version 1: the messages and the list of text index parts; part 1 is started by the migration.
// The text comes last in a row, so reading the other columns of a long message does not read
// its overflow pages. Ids are given by the writer (NextMessageId), which costs less than
// AUTOINCREMENT's bookkeeping and, like it, never gives an id twice.
constexpr const char* kSchemaVersion1 = R"sql(
CREATE TABLE messages(
  id INTEGER PRIMARY KEY,
  received_ms INTEGER NOT NULL,
  run_log_stamp INTEGER,
  stamp_from_network INTEGER NOT NULL DEFAULT 0,
  scheme TEXT NOT NULL,
  method TEXT NOT NULL,
  peer_address TEXT NOT NULL,
  peer_port INTEGER NOT NULL,
  truncated INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE TABLE message_text_parts(part INTEGER PRIMARY KEY, first_id INTEGER NOT NULL);
CREATE VIEW message_text_source(id, text) AS SELECT id, text || char(31) FROM messages;
)sql";

int MigrateTo1(SqliteDb& db) {
  if (const int code = db.Exec(kSchemaVersion1); code != SQLITE_OK) return code;
  return StartTextPart(db, std::nullopt, TextPart{1, 1});
}

struct Migration {
  int version;  // the version the file has after it
  int (*apply)(SqliteDb&);
};

// Each migration takes a file from the version before it to its own. New ones go at the end.
constexpr Migration kMigrations[] = {
    {1, MigrateTo1},
};
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

// The delete trigger of a part: rows of its range leave its index as they leave `messages`.
std::string DeleteTrigger(const TextPart& part, std::optional<std::int64_t> endId) {
  const std::string table = TextPartTable(part.part);
  std::string when = "old.id >= " + std::to_string(part.firstId);
  if (endId) when += " AND old.id < " + std::to_string(*endId);
  return "CREATE TRIGGER " + table + "_delete AFTER DELETE ON messages WHEN " + when +
         " BEGIN INSERT INTO " + table + "(" + table +
         ", rowid, text) VALUES('delete', old.id, old.text || char(31)); END;";
}

}  // namespace

int ReadSchemaState(SqliteDb& db, SchemaState& state, int& version) {
  int code = SQLITE_OK;
  const std::optional<std::int64_t> application = db.QueryInt("PRAGMA application_id", &code);
  if (code != SQLITE_ROW) return code;
  const std::optional<std::int64_t> userVersion = db.QueryInt("PRAGMA user_version", &code);
  if (code != SQLITE_ROW) return code;
  // Reading the schema also finds a damaged first page.
  const std::optional<std::int64_t> objects =
      db.QueryInt("SELECT count(*) FROM sqlite_schema", &code);
  if (code != SQLITE_ROW) return code;
  version = static_cast<int>(userVersion.value_or(0));
  if (application.value_or(0) != kHistoryApplicationId) {
    state = objects.value_or(0) == 0 && version == 0 ? SchemaState::kEmpty : SchemaState::kForeign;
  } else if (version > kHistorySchemaVersion) {
    state = SchemaState::kNewer;
  } else if (version < kHistorySchemaVersion) {
    state = SchemaState::kOlder;
  } else {
    state = SchemaState::kCurrent;
  }
  return SQLITE_OK;
}

int MigrateSchema(SqliteDb& db) {
  for (const Migration& migration : kMigrations) {
    if (const int code = db.Exec("BEGIN IMMEDIATE"); code != SQLITE_OK) return code;
    int code = SQLITE_OK;
    const std::int64_t version = db.QueryInt("PRAGMA user_version", &code).value_or(0);
    if (code != SQLITE_ROW) {
      db.Exec("ROLLBACK");
      return code;
    }
    if (version >= migration.version) {
      db.Exec("ROLLBACK");
      continue;
    }
    code = migration.apply(db);
    if (code == SQLITE_OK) {
      const std::string stamp = "PRAGMA application_id = " + std::to_string(kHistoryApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(migration.version);
      code = db.Exec(stamp.c_str());
    }
    if (code == SQLITE_OK) code = db.Exec("COMMIT");
    if (code != SQLITE_OK) {
      const int failure = db.ErrorCode();
      db.Exec("ROLLBACK");
      return failure;
    }
  }
  return SQLITE_OK;
}

SqliteStatement PrepareTextParts(SqliteDb& db) {
  return db.Prepare("SELECT part, first_id FROM message_text_parts ORDER BY part",
                    /*persistent=*/true);
}

int ReadTextParts(SqliteStatement& statement, std::vector<TextPart>& parts) {
  parts.clear();
  if (!statement.valid()) return SQLITE_ERROR;
  int code;
  while ((code = statement.Step()) == SQLITE_ROW) {
    parts.push_back({statement.Int(0), statement.Int(1)});
  }
  statement.Reset();
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

int ReadTextParts(SqliteDb& db, std::vector<TextPart>& parts) {
  SqliteStatement statement = PrepareTextParts(db);
  if (!statement.valid()) return db.ErrorCode();
  return ReadTextParts(statement, parts);
}

std::int64_t NextMessageId(std::optional<std::int64_t> highestId,
                           const std::vector<TextPart>& parts) {
  const std::int64_t afterHighest = highestId.value_or(0) + 1;
  return parts.empty() ? afterHighest : std::max(afterHighest, parts.back().firstId);
}

std::string TextPartTable(std::int64_t part) {
  return "message_text_" + std::to_string(part);
}

std::string TextPartInsertSql(std::int64_t part) {
  return "INSERT INTO " + TextPartTable(part) + "(rowid, text) VALUES(?, ? || char(31))";
}

int StartTextPart(SqliteDb& db, const std::optional<TextPart>& current, const TextPart& next) {
  const std::string table = TextPartTable(next.part);
  std::string sql;
  if (current) {
    sql += "DROP TRIGGER IF EXISTS " + TextPartTable(current->part) + "_delete;";
    sql += DeleteTrigger(*current, next.firstId);
  }
  // External content: the text is read from `messages` (with its end mark, through the view),
  // the index holds only which rows have which trigrams (detail=none, no column sizes), and a
  // LIKE query checks the candidates.
  sql += "CREATE VIRTUAL TABLE " + table +
         " USING fts5(text, content='message_text_source', content_rowid='id',"
         " tokenize='trigram', detail='none', columnsize=0);";
  sql += DeleteTrigger(next, std::nullopt);
  sql += "INSERT INTO message_text_parts(part, first_id) VALUES(" + std::to_string(next.part) +
         ", " + std::to_string(next.firstId) + ");";
  return db.Exec(sql.c_str());
}

int DropTextPart(SqliteDb& db, const TextPart& oldest, std::int64_t nextFirstId) {
  const std::string table = TextPartTable(oldest.part);
  // The trigger goes first, so deleting the rows does not feed the index about to be dropped.
  const std::string sql =
      "DROP TRIGGER IF EXISTS " + table + "_delete; DROP TABLE IF EXISTS " + table +
      "; DELETE FROM messages WHERE id < " + std::to_string(nextFirstId) +
      "; DELETE FROM message_text_parts WHERE part = " + std::to_string(oldest.part) + ";";
  return db.Exec(sql.c_str());
}

}  // namespace quillmere
