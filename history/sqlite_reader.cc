/*
 * Reads the SQLite history without writing it: plans how a text search is run, builds each query's
 * SQL with its parameters in order, runs it on cached prepared statements and turns rows into
 * StoredMessage. PlanTextSearch picks a LIKE on the trigram-indexed text parts, an OR of matching
 * terms from each part's vocabulary for some two-character searches, or a scan of messages; an
 * exact LIKE or instr check filters rows where the index alone cannot. Run keeps one transaction
 * across the parts so they and their rows come from one snapshot, and stops once the visitor has
 * enough. Find and Count both go through Run, and OpenSqliteHistoryReader checks the file and its
 * schema before a reader is made.
 */
#include "history/sqlite_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "history/sqlite_schema.h"
#include "text/ascii.h"

namespace quillmere {
namespace {

// The shortest stretch of plain characters the trigram index can look up.
constexpr std::size_t kIndexedCharacters = 3;

// How long a reader waits for a lock the writer holds (only while the write-ahead log is reset).
constexpr int kBusyTimeoutMs = 5000;

// Statements kept prepared at most; beyond them the cache starts again.
constexpr std::size_t kMaxCachedStatements = 64;

// The column order is the one RowOf reads by index, 0 to 10; both must change together.
constexpr const char* kColumns =
    "m.id, m.received_ms, m.run_log_stamp, m.stamp_from_network, m.scheme, m.method,"
    " m.peer_address, m.peer_port, m.truncated, m.size, m.text";

// A parameter: a number, or a text when `isText`.
struct Parameter {
  // Implicit, so Condition can take a number or a string directly as its parameter.
  Parameter(std::int64_t value) : number(value) {}  // NOLINT: implicit on purpose
  Parameter(std::string value) : isText(true), text(std::move(value)) {}  // NOLINT
  bool isText = false;
  std::int64_t number = 0;
  std::string text;
};

// One statement's text and its parameters in order.
struct Sql {
  std::string text;
  std::vector<Parameter> parameters;

  // The first condition opens the WHERE clause and later ones join with AND; this relies on the
  // text before it holding no " WHERE " of its own.
  void Condition(const std::string& condition) {
    text += text.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ";
    text += condition;
  }
  // Parameters are appended in the order their ? appear in the text, which Bind relies on, so
  // conditions must be added in text order.
  void Condition(const std::string& condition, Parameter parameter) {
    Condition(condition);
    parameters.push_back(std::move(parameter));
  }
};

// Texts are bound without copying, so `parameters` must outlive the statement's next Clear.
void Bind(SqliteStatement& statement, const std::vector<Parameter>& parameters) {
  int index = 1;
  for (const Parameter& parameter : parameters) {
    if (parameter.isText) {
      statement.BindText(index++, parameter.text);
    } else {
      statement.BindInt(index++, parameter.number);
    }
  }
}

// The filters other than the text, on the row `m` and the id column `id`.
void AddFilters(Sql& sql, const MessageQuery& query, const std::string& id) {
  if (query.sinceMs) sql.Condition("m.received_ms >= ?", *query.sinceMs);
  if (query.untilMs) sql.Condition("m.received_ms < ?", *query.untilMs);
  if (query.method) sql.Condition("m.method = ?", *query.method);
  if (query.scheme) sql.Condition("m.scheme = ?", *query.scheme);
  if (query.peer) sql.Condition("m.peer_address = ?", *query.peer);
  if (query.beforeId) sql.Condition(id + " < ?", *query.beforeId);
  if (query.afterId) sql.Condition(id + " > ?", *query.afterId);
}

void AddOrderAndLimit(Sql& sql, const MessageQuery& query, const std::string& id,
                      std::size_t limit) {
  sql.text += " ORDER BY " + id +
              (query.order == MessageQuery::Order::kNewestFirst ? " DESC" : " ASC") + " LIMIT ?";
  // Clamped to the largest int64 so a size_t such as SIZE_MAX does not turn negative when bound.
  sql.parameters.push_back(static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
}

// The check that a message holds the search exactly, on the row `m`.
void AddCheck(Sql& sql, const TextSearch& search) {
  // kNone adds no condition, leaving the index's own match as the only test.
  if (search.check == TextSearch::Check::kLike) {
    sql.Condition("m.text LIKE ? ESCAPE '\\'", search.checkText);
  } else if (search.check == TextSearch::Check::kInstr) {
    sql.Condition("instr(m.text, ?) > 0", search.checkText);
  }
}

// A query of `messages` alone.
Sql PlainSql(const MessageQuery& query, const TextSearch& search, bool counting) {
  Sql sql;
  sql.text = std::string("SELECT ") + (counting ? "count(*)" : kColumns) + " FROM messages AS m";
  AddCheck(sql, search);
  AddFilters(sql, query, "m.id");
  if (!counting) AddOrderAndLimit(sql, query, "m.id", query.limit);
  return sql;
}

// A query of one part of the text index, joined to the messages it finds, the index first:
// with LIKE (kIndex) or with the index expression `terms` (kTerms).
Sql PartSql(const MessageQuery& query, const TextSearch& search, std::int64_t part,
            const std::string& terms, bool counting, std::size_t limit) {
  const std::string table = TextPartTable(part);
  Sql sql;
  // CROSS JOIN makes SQLite keep the part table as the outer loop, so the text index finds the
  // rows and messages are looked up by rowid.
  sql.text = std::string("SELECT ") + (counting ? "count(*)" : kColumns) + " FROM " + table +
             " AS t CROSS JOIN messages AS m ON m.id = t.rowid";
  if (search.kind == TextSearch::Kind::kIndex) {
    sql.Condition("t.text LIKE ?", search.indexPattern);
  } else {
    sql.Condition("t." + table + " MATCH ?", terms);
  }
  AddCheck(sql, search);
  AddFilters(sql, query, "t.rowid");
  if (!counting) AddOrderAndLimit(sql, query, "t.rowid", limit);
  return sql;
}

StoredMessage RowOf(const SqliteStatement& row) {
  StoredMessage message;
  message.id = row.Int(0);
  message.receivedMs = row.Int(1);
  if (!row.IsNull(2)) message.runLogStamp = row.Int(2);
  message.stampFromNetwork = row.Int(3) != 0;
  message.scheme = row.Text(4);
  message.method = row.Text(5);
  message.peerAddress = row.Text(6);
  message.peerPort = static_cast<std::uint16_t>(row.Int(7));
  message.truncated = row.Int(8) != 0;
  message.size = static_cast<std::uint64_t>(row.Int(9));
  message.text = row.Text(10);
  return message;
}

bool IsWildcard(char c) {
  return c == '%' || c == '_';
}

// True when the character at `at` of the UTF-8 `text` (not ASCII) may be one the index folds
// to another (letters with case, full-width forms): it then cannot be looked up as it is.
// Chinese, Japanese, Korean, symbols and emoji have nothing to fold.
bool MayFold(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::uint32_t c = 0;
  // The lead byte gives the length: 0xF0 and above four bytes, 0xE0 and above three, otherwise
  // two; a three-byte lead keeps its low four bits (0x7F >> 3).
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A character cut off by the end of the text counts as one that may fold.
  if (at + length > text.size()) return true;
  c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    c = c << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  const bool unfolded = (c >= 0x2E80 && c < 0xA640) || (c >= 0xAC00 && c < 0xD800) ||
                        (c >= 0xF900 && c < 0xFB00) || (c >= 0x1F000);
  return !unfolded;
}

}  // namespace

TextSearch PlanTextSearch(const std::string& search) {
  TextSearch plan;
  if (search.empty()) return plan;
  std::size_t characters = 0;
  std::size_t longestPlain = 0;
  bool hasWildcard = false;
  bool hasLetter = false;
  bool foldsLikeAscii = true;  // the index folds nothing in it but ASCII letters
  std::size_t run = 0;
  for (std::size_t i = 0; i < search.size(); ++i) {
    const auto byte = static_cast<unsigned char>(search[i]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a character
    ++characters;
    // One non-ASCII character that may fold is enough to rule out the term lookup.
    if (byte >= 0x80) foldsLikeAscii = foldsLikeAscii && !MayFold(search, i);
    if (IsWildcard(search[i])) {
      hasWildcard = true;
      // A wildcard ends the current stretch of plain characters; longestPlain keeps the longest,
      // e.g. "ab%cde" gives 3.
      run = 0;
      continue;
    }
    hasLetter = hasLetter || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    longestPlain = std::max(longestPlain, ++run);
  }
  // Letters or wildcards need LIKE; e.g. "ab%cde" gives checkText %ab\%cde%, the user's % escaped
  // to match itself anywhere in the text. Other searches match byte for byte with instr.
  if (hasLetter || hasWildcard) {
    plan.check = TextSearch::Check::kLike;
    plan.checkText = "%";
    for (const char c : search) {
      if (IsWildcard(c) || c == '\\') plan.checkText += '\\';
      plan.checkText += c;
    }
    plan.checkText += '%';
  } else {
    plan.check = TextSearch::Check::kInstr;
    plan.checkText = search;
  }
  // With three plain characters in a row the trigram index can narrow the search. Each wildcard
  // inside the pattern becomes _, which matches any one character, so "ab%cde" looks up %ab_cde%
  // and the exact check drops rows where that character is not %.
  if (longestPlain >= kIndexedCharacters) {
    plan.kind = TextSearch::Kind::kIndex;
    plan.indexPattern = "%" + search + "%";
    std::replace_if(plan.indexPattern.begin() + 1, plan.indexPattern.end() - 1, IsWildcard, '_');
    // The index's LIKE checks plain searches itself.
    if (!hasWildcard) plan.check = TextSearch::Check::kNone;
  } else if (characters == 2 && foldsLikeAscii) {
    // Two characters that fold only as ASCII are looked up among each part's terms, lowered as the
    // index lowers them; e.g. "Ab" gives the prefix "ab".
    plan.kind = TextSearch::Kind::kTerms;
    plan.termPrefix = search;
    std::transform(plan.termPrefix.begin(), plan.termPrefix.end(), plan.termPrefix.begin(),
                   AsciiLower);
  } else {
    // Everything else, such as one character or "a%b", is checked on every message.
    plan.kind = TextSearch::Kind::kScan;
  }
  return plan;
}

SqliteHistoryReader::SqliteHistoryReader(SqliteDb db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}

SqliteHistoryReader::~SqliteHistoryReader() {
  statements_.clear();  // finalized before the connection closes
}

std::string SqliteHistoryReader::Failure() {
  return "cannot read the history " + path_ + ": " + db_.ErrorText();
}

// Statements are cached by their SQL text. A returned pointer stays valid only until the cache is
// cleared, either when it reaches kMaxCachedStatements or in ForgetDroppedParts.
SqliteStatement* SqliteHistoryReader::Statement(const std::string& sql) {
  if (auto found = statements_.find(sql); found != statements_.end()) return &found->second;
  if (statements_.size() >= kMaxCachedStatements) statements_.clear();
  SqliteStatement statement = db_.Prepare(sql, /*persistent=*/true);
  if (!statement.valid()) return nullptr;
  return &statements_.emplace(sql, std::move(statement)).first->second;
}

template <typename Visit>
bool SqliteHistoryReader::Run(const MessageQuery& query, bool counting, std::string& error,
                              Visit visit) {
  const TextSearch search = PlanTextSearch(query.search);
  std::size_t delivered = 0;  // rows handed to `visit`
  // Runs one statement, handing each row to `visit`; false when it fails.
  auto run = [&](const Sql& sql, bool& more) {
    SqliteStatement* statement = Statement(sql.text);
    if (statement == nullptr) return false;
    Bind(*statement, sql.parameters);
    int code = SQLITE_DONE;
    // Steps only while `more` is true, so once the visitor declines a row no further row is read;
    // stopping early on SQLITE_ROW still counts as success.
    while (more && (code = statement->Step()) == SQLITE_ROW) {
      ++delivered;
      more = visit(*statement);
    }
    const bool ok = code == SQLITE_ROW || code == SQLITE_DONE;
    // Clear unbinds the texts bound without copying before `sql` goes out of scope, and leaves the
    // cached statement ready for its next use.
    statement->Clear();
    return ok;
  };

  bool more = true;
  auto plain = [&](const TextSearch& scan) {
    if (run(PlainSql(query, scan, counting), more)) return true;
    error = Failure();
    return false;
  };
  // Without an index to use, one query of messages alone does the whole search.
  if (search.kind == TextSearch::Kind::kNone || search.kind == TextSearch::Kind::kScan) {
    return plain(search);
  }

  // The parts and the rows they find come from one snapshot of the file.
  if (db_.Exec("BEGIN") != SQLITE_OK) {
    error = Failure();
    return false;
  }
  std::vector<TextPart> parts;
  bool ok = ReadTextParts(db_, parts) == SQLITE_OK;
  // The parts to ask, in the order of the query, and what to ask each.
  const bool newestFirst = query.order == MessageQuery::Order::kNewestFirst;
  std::vector<std::pair<std::int64_t, std::string>> asked;
  if (ok && search.kind == TextSearch::Kind::kTerms) {
    std::vector<std::int64_t> listed;
    for (const TextPart& part : parts) listed.push_back(part.part);
    ForgetDroppedParts(listed);
  }
  bool tooMany = false;
  for (std::size_t i = 0; ok && !tooMany && i < parts.size(); ++i) {
    // Parts are walked from the last when newest first; a part's ids run from its firstId to just
    // before the next part's, the last one open-ended.
    const std::size_t index = newestFirst ? parts.size() - 1 - i : i;
    const std::int64_t first = parts[index].firstId;
    const std::int64_t end = index + 1 < parts.size() ? parts[index + 1].firstId
                                                      : std::numeric_limits<std::int64_t>::max();
    // A part whose ids all fall outside the id bounds is skipped; e.g. with parts starting at 1,
    // 1001 and 2001 and afterId 1500, the first part (ids up to 1000) is skipped.
    if (query.beforeId && first >= *query.beforeId) continue;
    if (query.afterId && end - 1 <= *query.afterId) continue;
    std::string terms;
    if (search.kind == TextSearch::Kind::kTerms) {
      ok = TermsOf(parts[index].part, search.termPrefix, terms, tooMany);
      if (terms.empty()) continue;  // no message of this part holds the two characters
    }
    asked.emplace_back(parts[index].part, std::move(terms));
  }
  if (ok && tooMany) {
    // Two characters this common are found soon enough message by message.
    db_.Exec("COMMIT");
    // The plan's exact check is kept, and a two-character plan never has kNone, so the scan still
    // filters each message.
    TextSearch scan = search;
    scan.kind = TextSearch::Kind::kScan;
    return plain(scan);
  }
  for (std::size_t i = 0; ok && more && i < asked.size(); ++i) {
    // Each part is asked only for the rows still missing: a limit of 50 with 30 delivered asks the
    // next part for 20. Counting adds no LIMIT, so the value goes unused there.
    const std::size_t remaining = counting ? 0 : query.limit - delivered;
    ok = run(PartSql(query, search, asked[i].first, asked[i].second, counting, remaining), more);
  }
  if (!ok) error = Failure();
  db_.Exec(ok ? "COMMIT" : "ROLLBACK");
  return ok;
}

bool SqliteHistoryReader::TermsOf(std::int64_t part, const std::string& prefix,
                                  std::string& expression, bool& tooMany) {
  // Each part's vocabulary is a temporary fts5vocab table of its terms, created once per
  // connection and remembered in vocabularies_.
  const std::string vocabulary = "temp." + TextPartTable(part) + "_terms";
  if (std::find(vocabularies_.begin(), vocabularies_.end(), part) == vocabularies_.end()) {
    const std::string create = "CREATE VIRTUAL TABLE IF NOT EXISTS " + vocabulary +
                               " USING fts5vocab(main, '" + TextPartTable(part) + "', 'row')";
    if (db_.Exec(create.c_str()) != SQLITE_OK) return false;
    vocabularies_.push_back(part);
  }
  SqliteStatement* terms =
      Statement("SELECT term FROM " + vocabulary + " WHERE term >= ? AND term < ? LIMIT " +
                std::to_string(kMaxTermsPerPart + 1));
  if (terms == nullptr) return false;
  const std::string end = prefix + "\xF4\x8F\xBF\xBF";  // after every longer term, U+10FFFF
  terms->BindText(1, prefix);
  terms->BindText(2, end);
  expression.clear();
  int count = 0;
  int code;
  while ((code = terms->Step()) == SQLITE_ROW) {
    if (++count > kMaxTermsPerPart) {
      tooMany = true;
      break;
    }
    // Each term is quoted as an FTS5 string with inner quotes doubled, and the terms are joined
    // with OR; e.g. ab and abc give "ab" OR "abc".
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    for (const char c : terms->Text(0)) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
  }
  terms->Clear();
  // Stopping at the extra term leaves code at SQLITE_ROW, which still counts as success; an empty
  // expression means no term matched.
  return code == SQLITE_ROW || code == SQLITE_DONE;
}

void SqliteHistoryReader::ForgetDroppedParts(const std::vector<std::int64_t>& parts) {
  for (auto part = vocabularies_.begin(); part != vocabularies_.end();) {
    if (std::find(parts.begin(), parts.end(), *part) != parts.end()) {
      ++part;
      continue;
    }
    statements_.clear();  // some were prepared on the vocabulary that goes
    const std::string drop = "DROP TABLE IF EXISTS temp." + TextPartTable(*part) + "_terms";
    db_.Exec(drop.c_str());
    part = vocabularies_.erase(part);
  }
}

bool SqliteHistoryReader::Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
                               std::string& error) {
  rows.clear();
  if (query.limit == 0) return true;
  const bool ok = Run(query, /*counting=*/false, error, [&](const SqliteStatement& row) {
    rows.push_back(RowOf(row));
    // The visitor stops the query once `limit` rows are gathered across all parts.
    return rows.size() < query.limit;
  });
  if (!ok) rows.clear();
  return ok;
}

bool SqliteHistoryReader::Count(const MessageQuery& query, std::int64_t& count,
                                std::string& error) {
  count = 0;
  return Run(query, /*counting=*/true, error, [&](const SqliteStatement& row) {
    // Each part asked yields one count(*) row, and the rows are summed.
    count += row.Int(0);
    return true;
  });
}

bool SqliteHistoryReader::LastId(std::int64_t& id, std::string& error) {
  int code = SQLITE_OK;
  // The larger of the highest message id and one less than the highest part's first id; e.g. with
  // no messages and a part starting at 501 it gives 500, and 0 for an empty history.
  id = db_.QueryInt(
              "SELECT max(coalesce((SELECT max(id) FROM messages), 0),"
              " coalesce((SELECT max(first_id) - 1 FROM message_text_parts), 0))",
              &code)
           .value_or(0);
  // An aggregate query always yields a row, so anything else is a failure.
  if (code == SQLITE_ROW) return true;
  error = Failure();
  return false;
}

std::unique_ptr<HistoryReader> OpenSqliteHistoryReader(const std::string& path,
                                                       std::string& error) {
  struct stat status;
  // The file must exist and be a regular file before SQLite opens it, so a missing history gets
  // its own message.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "there is no history at " + path;
    return nullptr;
  }
  SqliteDb db;
  if (!db.Open(path, SqliteDb::Mode::kReadOnly)) {
    error = "cannot open the history " + path + ": " + db.ErrorText();
    return nullptr;
  }
  sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs);
  SchemaState state = SchemaState::kEmpty;
  int version = 0;
  const int code = ReadSchemaState(db, state, version);
  if (code != SQLITE_OK) {
    // Damaged or non-database files are told apart from other read failures by the primary result
    // code.
    error = IsDamagedCode(code) ? path + " is not a history that can be read: " + db.ErrorText()
                                : "cannot read the history " + path + ": " + db.ErrorText();
    return nullptr;
  }
  switch (state) {
    case SchemaState::kCurrent:
      break;
    case SchemaState::kNewer:
      error = "the history " + path + " was written by a newer Quillmere (schema " +
              std::to_string(version) + "; this one reads " +
              std::to_string(kHistorySchemaVersion) + ")";
      return nullptr;
    case SchemaState::kOlder:
      error = "the history " + path + " has an older schema (" + std::to_string(version) +
              "): start Quillmere once to bring it up to date";
      return nullptr;
    case SchemaState::kEmpty:
    case SchemaState::kForeign:
      error = path + " is not a Quillmere history";
      return nullptr;
  }
  return std::make_unique<SqliteHistoryReader>(std::move(db), path);
}

}  // namespace quillmere
