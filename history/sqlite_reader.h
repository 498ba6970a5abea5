// The reader of the SQLite history: the one query API over an SQLite file (history_store.h).
//
// A query without a search, or with one whose longest stretch of plain characters is shorter
// than three, reads `messages` newest first (by the peer index when a sender is given) and
// stops at the limit. A longer search asks the text index, part by part from the newest, with
// LIKE: the trigram index gives the rows that have every trigram of the search, and LIKE keeps
// those that hold it.
//
// Threads: one reader belongs to the thread that uses it.
#ifndef QUILLMERE_HISTORY_SQLITE_READER_H
#define QUILLMERE_HISTORY_SQLITE_READER_H

#include <map>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history/sqlite_db.h"

namespace quillmere {

/// How a search text is looked for.
struct TextSearch {
  enum class Kind {
    kNone,       ///< no search: every message
    kIndex,      ///< the text index, with `indexPattern`, then `exactPattern` when set
    kScanLike,   ///< message by message with `exactPattern` (ASCII letters fold)
    kScanInstr,  ///< message by message for the bytes of `needle` (nothing to fold)
  };
  Kind kind = Kind::kNone;
  /// For the index: "%<search>%" with each "%" and "_" of the search made the wildcard "_",
  /// LIKE without an escape character (which the text index does not take).
  std::string indexPattern;
  /// "%<search>%" with "%", "_" and "\" escaped by "\"; empty when indexPattern says it all.
  std::string exactPattern;
  std::string needle;
};

/// How `search` (UTF-8) is looked for. Pure.
TextSearch PlanTextSearch(const std::string& search);

/// A reader on its own read-only connection to `path`.
class SqliteHistoryReader final : public HistoryReader {
 public:
  SqliteHistoryReader(SqliteDb db, std::string path);
  ~SqliteHistoryReader() override;

  bool Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
            std::string& error) override;
  bool Count(const MessageQuery& query, std::int64_t& count, std::string& error) override;
  bool LastId(std::int64_t& id, std::string& error) override;

 private:
  // Runs the query through `visit` for each statement it needs, in order; `visit` returns
  // false to stop. False with `error` set when the store cannot be read.
  template <typename Visit>
  bool Run(const MessageQuery& query, bool counting, std::string& error, Visit visit);
  SqliteStatement* Statement(const std::string& sql);
  std::string Failure();

  SqliteDb db_;
  const std::string path_;
  std::map<std::string, SqliteStatement> statements_;  // prepared once per text
};

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_SQLITE_READER_H
