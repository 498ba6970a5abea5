// The reader of the PostgreSQL history: the one query API (history_store.h) over a database.
//
// A search of three characters or more asks the GIN trigram index with ILIKE ("%", "_" and "\"
// escaped) and keeps the rows that hold the search with ASCII letters folded alone (strpos over
// translate()), so it finds exactly what the SQLite reader finds. One or two characters have no
// trigram to look up: the messages are read newest first with the same strpos check, and the
// query stops at its limit.
//
// Threads: one reader belongs to the thread that uses it (one connection each).
#ifndef QUILLMERE_HISTORY_PG_READER_H
#define QUILLMERE_HISTORY_PG_READER_H

#include <memory>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history/pg_connection.h"

namespace quillmere {

class PgHistoryReader final : public HistoryReader {
 public:
  PgHistoryReader(PgConnection connection, std::string uri);

  bool Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
            std::string& error) override;
  bool Count(const MessageQuery& query, std::int64_t& count, std::string& error) override;
  bool LastId(std::int64_t& id, std::string& error) override;

 private:
  // Runs `sql`, connecting again once when the connection was lost (the database restarted).
  PgResult Run(const std::string& sql, const std::vector<PgParameter>& parameters,
               std::string& error);

  PgConnection connection_;
  const std::string uri_;
};

/// Opens a reader of the PostgreSQL history at `uri`, as OpenHistoryReader does.
std::unique_ptr<HistoryReader> OpenPgHistoryReader(const std::string& uri, std::string& error);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_PG_READER_H
