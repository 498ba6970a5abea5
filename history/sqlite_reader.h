// The reader of the SQLite history: the one query API over an SQLite file (history_store.h).
//
// A search whose longest stretch of plain characters (no "%" or "_") has three or more asks the
// text index, part by part from the newest, with LIKE: the trigram index gives the rows that
// have every trigram of the search, and LIKE keeps those that hold it. A search of two
// characters asks each part's vocabulary for the trigrams that begin with them (every two
// characters of a text begin one, thanks to the end mark) and the index for the rows with any
// of those, unless there are more than kMaxTermsPerPart. Any other query reads `messages`
// newest first and stops at the limit.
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

/// The most trigrams a two-character search looks up in one part; beyond them it reads the
/// messages instead (the two characters are then common, and found soon).
inline constexpr int kMaxTermsPerPart = 500;

/// How a search text is looked for.
struct TextSearch {
  enum class Kind {
    kNone,   ///< no search: every message
    kIndex,  ///< the text index with LIKE `indexPattern`
    kTerms,  ///< the text index with the trigrams beginning with `termPrefix`
    kScan,   ///< message by message
  };
  /// How a message found is checked to hold the search exactly.
  enum class Check {
    kNone,   ///< the index's own check says it all
    kLike,   ///< LIKE `check` with "\" escaping: ASCII letters match in either case
    kInstr,  ///< the bytes of `check` (the search has nothing to fold)
  };
  Kind kind = Kind::kNone;
  /// kIndex: "%<search>%" with each "%" and "_" of the search made the wildcard "_", LIKE
  /// without an escape character (which the text index does not take).
  std::string indexPattern;
  /// kTerms: the two characters, ASCII letters in lower case as the index keeps them.
  std::string termPrefix;
  Check check = Check::kNone;
  /// kLike: "%<search>%" with "%", "_" and "\" escaped by "\"; kInstr: the search.
  std::string checkText;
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
  // The index expression for part `part`: the trigrams that begin with `prefix`, each quoted,
  // joined by OR; "" for none. False when there are more than kMaxTermsPerPart or it fails.
  bool TermsOf(std::int64_t part, const std::string& prefix, std::string& expression,
               bool& tooMany);
  // Drops the vocabularies of parts no longer in `parts`.
  void ForgetDroppedParts(const std::vector<std::int64_t>& parts);
  std::string Failure();

  SqliteDb db_;
  const std::string path_;
  std::map<std::string, SqliteStatement> statements_;  // prepared once per text
  std::vector<std::int64_t> vocabularies_;  // parts with a temp.message_text_N_terms table
};

/// OpenHistoryReader for an SQLite file.
std::unique_ptr<HistoryReader> OpenSqliteHistoryReader(const std::string& path, std::string& error);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_SQLITE_READER_H
