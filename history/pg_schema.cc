/*
 * Creates and upgrades the PostgreSQL history's tables and reports which state a database is in.
 * ReadPgSchemaState only reads the catalog and the version table. MigratePgSchema takes a session
 * advisory lock, reads the state again inside a transaction, applies each listed migration above
 * the stored version, stamps each version and commits, so either every step lands or none does;
 * the lock is released afterwards either way.
 */
#include "history/pg_schema.h"

#include "history/pg_connection.h"

namespace quillmere {
namespace {

// Version 1. The sequence has a name of its own, so the writer can read what it gave.
constexpr const char* kSchemaVersion1 = R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE TABLE quillmere_messages(
  id bigint GENERATED ALWAYS AS IDENTITY (SEQUENCE NAME quillmere_messages_id_seq) PRIMARY KEY,
  received_ms bigint NOT NULL,
  run_log_stamp bigint,
  stamp_from_network boolean NOT NULL DEFAULT false,
  scheme text NOT NULL,
  method text NOT NULL,
  peer_address text NOT NULL,
  peer_port integer NOT NULL,
  truncated boolean NOT NULL DEFAULT false,
  size bigint NOT NULL,
  text text NOT NULL
);
CREATE INDEX quillmere_messages_text ON quillmere_messages USING gin (text gin_trgm_ops);
CREATE TABLE quillmere_state(last_id bigint NOT NULL);
INSERT INTO quillmere_state VALUES (0);
CREATE TABLE quillmere_schema_version(version integer NOT NULL);
INSERT INTO quillmere_schema_version VALUES (0);
)sql";

// One step of the schema; `sql` is sent whole through PQexec, which accepts several statements in
// one string.
struct Migration {
  int version;  // the version the database has after it
  const char* sql;
};

// Each migration takes a database from the version before it to its own. New ones go at the end.
constexpr Migration kMigrations[] = {
    {1, kSchemaVersion1},
};
// One migration per version: raising kPgSchemaVersion without listing its migration fails to
// compile.
static_assert(std::size(kMigrations) == kPgSchemaVersion);

// Same one-line form as the reader's errors: the result's message first, else the connection's,
// newlines and tabs as spaces, trailing spaces cut.
std::string ErrorOf(PGconn* connection, const PgResult& result) {
  const char* message = result != nullptr ? PQresultErrorMessage(result.get()) : "";
  std::string text = message != nullptr && *message != '\0' ? message : PQerrorMessage(connection);
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

bool ReadPgSchemaState(PGconn* connection, PgSchemaState& state, int& version, std::string& error) {
  PgResult tables = PgExec(connection,
                           "SELECT to_regclass('quillmere_schema_version') IS NOT NULL,"
                           " to_regclass('quillmere_messages') IS NOT NULL");
  // to_regclass gives NULL for a missing table, so each column is a plain true or false.
  if (!PgSucceeded(tables) || PQntuples(tables.get()) != 1) {
    error = ErrorOf(connection, tables);
    return false;
  }
  const bool versioned = PQgetvalue(tables.get(), 0, 0)[0] == 't';
  const bool messages = PQgetvalue(tables.get(), 0, 1)[0] == 't';
  version = 0;
  if (!versioned) {
    // No version table: with a messages table the database holds something else (kForeign),
    // without one it is new (kEmpty).
    state = messages ? PgSchemaState::kForeign : PgSchemaState::kEmpty;
    return true;
  }
  PgResult stored = PgExec(connection, "SELECT max(version) FROM quillmere_schema_version");
  if (!PgSucceeded(stored)) {
    error = ErrorOf(connection, stored);
    return false;
  }
  // max() over an empty table is NULL, read as 0, which is below kPgSchemaVersion and so counts as
  // kOlder.
  version = static_cast<int>(PgInt(stored).value_or(0));
  state = version > kPgSchemaVersion   ? PgSchemaState::kNewer
          : version < kPgSchemaVersion ? PgSchemaState::kOlder
                                       : PgSchemaState::kCurrent;
  return true;
}

bool MigratePgSchema(PGconn* connection, PgSchemaState& state, int& version, std::string& error) {
  // The lock is the session's, taken before the transaction starts: a transaction that began
  // before another program's migration committed could still see the tables as missing in the
  // server's catalog caches.
  PgResult lock =
      PgExec(connection, "SELECT pg_advisory_lock($1)", {std::to_string(kPgMigrationLock)});
  if (!PgSucceeded(lock)) {
    error = ErrorOf(connection, lock);
    return false;
  }
  const bool ok = [&] {
    auto fail = [&](const PgResult& result) {
      error = ErrorOf(connection, result);
      PgResult rollback(PQexec(connection, "ROLLBACK"));
      return false;
    };
    PgResult begin(PQexec(connection, "BEGIN"));
    if (!PgSucceeded(begin)) return fail(begin);
    // Read again under the lock: another program may have finished migrating between the caller's
    // read and now, and then this finds kCurrent and rolls back untouched.
    if (!ReadPgSchemaState(connection, state, version, error)) {
      PgResult rollback(PQexec(connection, "ROLLBACK"));
      return false;
    }
    if (state == PgSchemaState::kNewer || state == PgSchemaState::kForeign ||
        state == PgSchemaState::kCurrent) {
      PgResult rollback(PQexec(connection, "ROLLBACK"));
      return true;
    }
    for (const Migration& migration : kMigrations) {
      if (version >= migration.version) continue;
      PgResult applied(PQexec(connection, migration.sql));
      if (!PgSucceeded(applied)) return fail(applied);
      // Version 1's script inserts version 0; this UPDATE raises it to the migration's version
      // within the same transaction.
      PgResult stamp = PgExec(connection, "UPDATE quillmere_schema_version SET version = $1",
                              {std::to_string(migration.version)});
      if (!PgSucceeded(stamp)) return fail(stamp);
    }
    PgResult commit(PQexec(connection, "COMMIT"));
    if (!PgSucceeded(commit)) return fail(commit);
    state = PgSchemaState::kCurrent;
    version = kPgSchemaVersion;
    return true;
  }();
  // Released whether or not the migration succeeded, since a session lock outlives the
  // transaction.
  PgResult unlock =
      PgExec(connection, "SELECT pg_advisory_unlock($1)", {std::to_string(kPgMigrationLock)});
  return ok;
}

}  // namespace quillmere
