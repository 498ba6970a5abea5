// The PostgreSQL history's schema: its version, the migrations that bring a database up to it,
// and the names the store and the reader share.
//
// The messages are one table, `quillmere_messages`, whose ids come from an identity column; the
// text has a GIN trigram index (the pg_trgm extension) that LIKE and ILIKE searches use, its
// pending list sized by the writer to the size limit (pg_store.cc).
// `quillmere_schema_version` holds the schema's version; `quillmere_state` the highest id
// committed so far, which a reader gives as LastId even after retention removed that message.
// Writers take the advisory lock kPgWriteLock for their whole transaction, so batches commit one
// after the other and ids rise in commit order for every reader; migrations run under
// kPgMigrationLock, so several programs starting at once migrate once.
//
// Threads: the functions take a connection and run on its thread.
#ifndef QUILLMERE_HISTORY_PG_SCHEMA_H
#define QUILLMERE_HISTORY_PG_SCHEMA_H

#include <libpq-fe.h>

#include <cstdint>
#include <string>

namespace quillmere {

/// The version of the schema this program writes.
inline constexpr int kPgSchemaVersion = 1;
/// Advisory lock keys ("QMH" and a letter): one writer's transaction at a time; migrations.
inline constexpr std::int64_t kPgWriteLock = 0x514D4857;
inline constexpr std::int64_t kPgMigrationLock = 0x514D484D;
/// The channel each committed batch is announced on, with its highest id as the payload.
inline constexpr const char* kPgChannel = "quillmere_history";

/// What a database holds, as read before anything is written to it.
enum class PgSchemaState {
  kEmpty,    ///< no history tables: a new history
  kOlder,    ///< a history of an older schema, to be migrated
  kCurrent,  ///< a history of this program's schema
  kNewer,    ///< a history of a newer program: left untouched
  kForeign,  ///< a `quillmere_messages` table without a version: left untouched
};

/// Reads the state, writing nothing. False with `error` (the server's words) when it cannot.
bool ReadPgSchemaState(PGconn* connection, PgSchemaState& state, int& version, std::string& error);

/// Brings an empty or older database to kPgSchemaVersion in one transaction, under the advisory
/// lock kPgMigrationLock held by the session around it, reading the state again inside it. `state`
/// and `version` receive what was found there (kNewer or kForeign: nothing was changed, and true is
/// returned). False with `error` when it failed (nothing changed either).
bool MigratePgSchema(PGconn* connection, PgSchemaState& state, int& version, std::string& error);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_PG_SCHEMA_H
