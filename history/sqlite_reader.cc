#include "history/sqlite_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "history/sqlite_schema.h"
#include "text/utf8.h"

namespace quillmere {
namespace {

// The shortest stretch of plain characters the trigram index can look up.
constexpr std::size_t kIndexedCharacters = 3;

// How long a reader waits for a lock the writer holds (only while the write-ahead log is reset).
constexpr int kBusyTimeoutMs = 5000;

// Statements kept prepared at most; beyond them the cache starts again.
constexpr std::size_t kMaxCachedStatements = 64;

constexpr const char* kColumns =
    "m.id, m.received_ms, m.run_log_stamp, m.stamp_from_network, m.scheme, m.method,"
    " m.peer_address, m.peer_port, m.truncated, m.size, m.text";

// A parameter: a number, or a text when `isText`.
struct Parameter {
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

  void Condition(const std::string& condition) {
    text += text.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ";
    text += condition;
  }
  void Condition(const std::string& condition, Parameter parameter) {
    Condition(condition);
    parameters.push_back(std::move(parameter));
  }
};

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
  sql.parameters.push_back(static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
}

// A query of `messages` alone.
Sql PlainSql(const MessageQuery& query, const TextSearch& search, bool counting) {
  Sql sql;
  sql.text = std::string("SELECT ") + (counting ? "count(*)" : kColumns) + " FROM messages AS m";
  if (search.kind == TextSearch::Kind::kScanLike) {
    sql.Condition("m.text LIKE ? ESCAPE '\\'", search.exactPattern);
  } else if (search.kind == TextSearch::Kind::kScanInstr) {
    sql.Condition("instr(m.text, ?) > 0", search.needle);
  }
  AddFilters(sql, query, "m.id");
  if (!counting) AddOrderAndLimit(sql, query, "m.id", query.limit);
  return sql;
}

// A query of one part of the text index, joined to the messages it finds, the index first.
Sql PartSql(const MessageQuery& query, const TextSearch& search, std::int64_t part,
            bool counting, std::size_t limit) {
  Sql sql;
  sql.text = std::string("SELECT ") + (counting ? "count(*)" : kColumns) + " FROM " +
             TextPartTable(part) + " AS t CROSS JOIN messages AS m ON m.id = t.rowid";
  sql.Condition("t.text LIKE ?", search.indexPattern);
  if (!search.exactPattern.empty()) {
    sql.Condition("m.text LIKE ? ESCAPE '\\'", search.exactPattern);
  }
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

}  // namespace

TextSearch PlanTextSearch(const std::string& search) {
  TextSearch plan;
  if (search.empty()) return plan;
  std::size_t longestPlain = 0;
  bool hasWildcard = false;
  bool hasLetter = false;
  std::size_t run = 0;
  for (std::size_t i = 0; i < search.size(); ++i) {
    const char c = search[i];
    if (IsWildcard(c)) {
      hasWildcard = true;
      run = 0;
      continue;
    }
    hasLetter = hasLetter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++run;  // a character starts here
    longestPlain = std::max(longestPlain, run);
  }
  std::string escaped = "%";
  for (const char c : search) {
    if (IsWildcard(c) || c == '\\') escaped += '\\';
    escaped += c;
  }
  escaped += '%';
  if (longestPlain >= kIndexedCharacters) {
    plan.kind = TextSearch::Kind::kIndex;
    plan.indexPattern = "%" + search + "%";
    std::replace_if(plan.indexPattern.begin() + 1, plan.indexPattern.end() - 1, IsWildcard, '_');
    if (hasWildcard) plan.exactPattern = std::move(escaped);
  } else if (hasLetter) {
    plan.kind = TextSearch::Kind::kScanLike;
    plan.exactPattern = std::move(escaped);
  } else {
    plan.kind = TextSearch::Kind::kScanInstr;
    plan.needle = search;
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
    while (more && (code = statement->Step()) == SQLITE_ROW) {
      ++delivered;
      more = visit(*statement);
    }
    const bool ok = code == SQLITE_ROW || code == SQLITE_DONE;
    statement->Clear();
    return ok;
  };

  bool more = true;
  if (search.kind != TextSearch::Kind::kIndex) {
    if (run(PlainSql(query, search, counting), more)) return true;
    error = Failure();
    return false;
  }

  // The parts and the rows they find come from one snapshot of the file.
  if (db_.Exec("BEGIN") != SQLITE_OK) {
    error = Failure();
    return false;
  }
  std::vector<TextPart> parts;
  bool ok = ReadTextParts(db_, parts) == SQLITE_OK;
  const bool newestFirst = query.order == MessageQuery::Order::kNewestFirst;
  for (std::size_t i = 0; ok && more && i < parts.size(); ++i) {
    const std::size_t index = newestFirst ? parts.size() - 1 - i : i;
    const std::int64_t first = parts[index].firstId;
    const std::int64_t end = index + 1 < parts.size() ? parts[index + 1].firstId
                                                      : std::numeric_limits<std::int64_t>::max();
    if (query.beforeId && first >= *query.beforeId) continue;
    if (query.afterId && end - 1 <= *query.afterId) continue;
    const std::size_t remaining = counting ? 0 : query.limit - delivered;
    ok = run(PartSql(query, search, parts[index].part, counting, remaining), more);
  }
  if (!ok) error = Failure();
  db_.Exec(ok ? "COMMIT" : "ROLLBACK");
  return ok;
}

bool SqliteHistoryReader::Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
                               std::string& error) {
  rows.clear();
  if (query.limit == 0) return true;
  const bool ok = Run(query, /*counting=*/false, error, [&](const SqliteStatement& row) {
    rows.push_back(RowOf(row));
    return rows.size() < query.limit;
  });
  if (!ok) rows.clear();
  return ok;
}

bool SqliteHistoryReader::Count(const MessageQuery& query, std::int64_t& count,
                                std::string& error) {
  count = 0;
  return Run(query, /*counting=*/true, error, [&](const SqliteStatement& row) {
    count += row.Int(0);
    return true;
  });
}

bool SqliteHistoryReader::LastId(std::int64_t& id, std::string& error) {
  int code = SQLITE_OK;
  id = db_.QueryInt("SELECT max(coalesce((SELECT max(id) FROM messages), 0),"
                    " coalesce((SELECT max(first_id) - 1 FROM message_text_parts), 0))",
                    &code)
           .value_or(0);
  if (code == SQLITE_ROW) return true;
  error = Failure();
  return false;
}

std::unique_ptr<HistoryReader> OpenHistoryReader(const std::string& path, std::string& error) {
  struct stat status;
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
  db.Exec("PRAGMA query_only = 1");
  return std::make_unique<SqliteHistoryReader>(std::move(db), path);
}

}  // namespace quillmere
