/*
 * Turns a MessageQuery into one parameterised SELECT and maps its rows onto StoredMessage, over
 * one connection per reader. QuerySql builds the statement through Sql, which numbers each
 * parameter as it is appended, so the text and the parameter list stay in step; Find and Count
 * share it and differ only in the select list and in ORDER BY/LIMIT. Every statement goes through
 * Run, which reconnects once after a lost connection and turns failures into one-line errors with
 * the password masked. OpenPgHistoryReader hands out a reader only for a current schema and makes
 * its session read-only.
 */
#include "history/pg_reader.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "history/pg_schema.h"
#include "text/ascii.h"

namespace quillmere {
namespace {

// How long opening a reader may wait for the database.
constexpr int kConnectTimeoutSeconds = 5;
// The shortest search the trigram index can look up.
constexpr std::size_t kIndexedCharacters = 3;

// Find reads these by position, index 0 for id through 10 for text, so the order here and the
// indices there must change together.
constexpr const char* kColumns =
    "m.id, m.received_ms, m.run_log_stamp, m.stamp_from_network, m.scheme, m.method,"
    " m.peer_address, m.peer_port, m.truncated, m.size, m.text";

// The start of a case-folded containment check: translate lowers only A to Z, the caller appends
// the parameter and the closing ") > 0", and strpos gives 0 when the text does not hold the
// search.
constexpr const char* kFolded =
    "strpos(translate(m.text, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ";

// One statement's text and its parameters in order.
struct Sql {
  std::string text;
  std::vector<PgParameter> parameters;

  // Appends a parameter and returns its placeholder, numbered from 1 by the list's new size: the
  // first call gives "$1", the third "$3".
  std::string Next(std::string value) {
    parameters.emplace_back(std::move(value));
    return "$" + std::to_string(parameters.size());
  }
  // The first condition opens the WHERE clause and each later one is joined with AND; this relies
  // on the base SELECT holding no " WHERE ".
  void Condition(const std::string& condition) {
    text += text.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ";
    text += condition;
  }
};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "né" is three bytes but two
// characters, so it stays below kIndexedCharacters.
std::size_t Characters(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Sql QuerySql(const MessageQuery& query, bool counting) {
  Sql sql;
  sql.text =
      std::string("SELECT ") + (counting ? "count(*)" : kColumns) + " FROM quillmere_messages AS m";
  if (!query.search.empty()) {
    // NUL is kept as U+2400 (pg_store.cc); a search for it looks for that.
    std::string search;
    for (const char c : query.search) {
      if (c == '\0') {
        search += "\xE2\x90\x80";
      } else {
        search += c;
      }
    }
    // ILIKE only narrows the rows through the trigram index; the strpos condition below still
    // decides the match, and below three characters it is the only condition.
    if (Characters(search) >= kIndexedCharacters) {
      std::string pattern = "%";
      for (const char c : search) {
        // Backslash is ILIKE's default escape, so a literal %, _ or backslash gets one in front:
        // the search "50%" becomes the pattern "%50\%%".
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
      }
      pattern += '%';
      sql.Condition("m.text ILIKE " + sql.Next(pattern));
    }
    // Lowered on the client so that it compares with the translate() applied to the column.
    std::string folded = search;
    std::transform(folded.begin(), folded.end(), folded.begin(), AsciiLower);
    sql.Condition(kFolded + sql.Next(folded) + ") > 0");
  }
  if (query.sinceMs) sql.Condition("m.received_ms >= " + sql.Next(std::to_string(*query.sinceMs)));
  if (query.untilMs) sql.Condition("m.received_ms < " + sql.Next(std::to_string(*query.untilMs)));
  if (query.method) sql.Condition("m.method = " + sql.Next(*query.method));
  if (query.scheme) sql.Condition("m.scheme = " + sql.Next(*query.scheme));
  if (query.peer) sql.Condition("m.peer_address = " + sql.Next(*query.peer));
  if (query.beforeId) sql.Condition("m.id < " + sql.Next(std::to_string(*query.beforeId)));
  if (query.afterId) sql.Condition("m.id > " + sql.Next(std::to_string(*query.afterId)));
  if (!counting) {
    // Clamped so that the LIMIT parameter fits PostgreSQL's bigint; rows come ordered by id, the
    // same key beforeId and afterId bound.
    const auto limit = std::min<std::size_t>(query.limit, std::numeric_limits<std::int64_t>::max());
    sql.text += " ORDER BY m.id";
    sql.text += query.order == MessageQuery::Order::kNewestFirst ? " DESC" : " ASC";
    sql.text += " LIMIT " + sql.Next(std::to_string(limit));
  }
  return sql;
}

// Parses a text-format value; libpq gives an empty string for NULL, which strtoll reads as 0.
std::int64_t Number(const PGresult* result, int row, int column) {
  return std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
}

// Takes the length from PQgetlength rather than stopping at the first NUL byte.
std::string TextAt(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<std::size_t>(PQgetlength(result, row, column)));
}

}  // namespace

PgHistoryReader::PgHistoryReader(PgConnection connection, std::string uri)
    : connection_(std::move(connection)), uri_(std::move(uri)) {}

PgResult PgHistoryReader::Run(const std::string& sql, const std::vector<PgParameter>& parameters,
                              std::string& error) {
  PgResult result = PgExec(connection_.get(), sql, parameters);
  // A failure on a live connection is a statement error and is not retried; only a connection that
  // is no longer OK gets one PQreset and a second try.
  if (!PgSucceeded(result) && PQstatus(connection_.get()) != CONNECTION_OK) {
    PQreset(connection_.get());
    if (PQstatus(connection_.get()) == CONNECTION_OK) {
      // A reset opens a new session, which has lost the read-only setting made at open, so it is
      // set again before the retry.
      PgResult readOnly(PQexec(connection_.get(), "SET default_transaction_read_only = on"));
      result = PgExec(connection_.get(), sql, parameters);
    }
  }
  if (!PgSucceeded(result)) {
    std::string reason;
    const char* message = result != nullptr ? PQresultErrorMessage(result.get()) : nullptr;
    // Prefers the server's message for the statement and falls back to the connection's error when
    // there is no result or its message is empty; newlines and tabs then become spaces and
    // trailing spaces are cut, giving one line.
    reason =
        message != nullptr && *message != '\0' ? message : PgErrorLine(connection_.get(), uri_);
    for (char& c : reason) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    error = "cannot read the history " + MaskDatabaseUri(uri_) + ": " + reason;
    return nullptr;
  }
  return result;
}

bool PgHistoryReader::Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
                           std::string& error) {
  rows.clear();
  // A zero limit succeeds with no rows without querying the database.
  if (query.limit == 0) return true;
  const Sql sql = QuerySql(query, /*counting=*/false);
  const PgResult result = Run(sql.text, sql.parameters, error);
  if (!result) return false;
  const PGresult* r = result.get();
  const int count = PQntuples(r);
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    StoredMessage message;
    message.id = Number(r, i, 0);
    message.receivedMs = Number(r, i, 1);
    // run_log_stamp is the one nullable column here; booleans arrive in text format as 't' or 'f'.
    if (!PQgetisnull(r, i, 2)) message.runLogStamp = Number(r, i, 2);
    message.stampFromNetwork = PQgetvalue(r, i, 3)[0] == 't';
    message.scheme = TextAt(r, i, 4);
    message.method = TextAt(r, i, 5);
    message.peerAddress = TextAt(r, i, 6);
    message.peerPort = static_cast<std::uint16_t>(Number(r, i, 7));
    message.truncated = PQgetvalue(r, i, 8)[0] == 't';
    message.size = static_cast<std::uint64_t>(Number(r, i, 9));
    message.text = TextAt(r, i, 10);
    rows.push_back(std::move(message));
  }
  return true;
}

bool PgHistoryReader::Count(const MessageQuery& query, std::int64_t& count, std::string& error) {
  count = 0;
  const Sql sql = QuerySql(query, /*counting=*/true);
  const PgResult result = Run(sql.text, sql.parameters, error);
  if (!result) return false;
  // Counting adds no LIMIT, so this is the number of every matching row.
  count = PgInt(result).value_or(0);
  return true;
}

bool PgHistoryReader::LastId(std::int64_t& id, std::string& error) {
  id = 0;
  // With no row in quillmere_state the id stays 0.
  const PgResult result = Run("SELECT last_id FROM quillmere_state", {}, error);
  if (!result) return false;
  id = PgInt(result).value_or(0);
  return true;
}

std::unique_ptr<HistoryReader> OpenPgHistoryReader(const std::string& uri, std::string& error) {
  const std::string shown = MaskDatabaseUri(uri);
  std::string reason;
  PgConnection connection = ConnectPg(uri, kConnectTimeoutSeconds, reason);
  if (!connection) {
    error = "cannot open the history " + shown + ": " + reason;
    return nullptr;
  }
  PgSchemaState state = PgSchemaState::kEmpty;
  int version = 0;
  // Only kCurrent yields a reader; each other state becomes its own message and no reader.
  if (!ReadPgSchemaState(connection.get(), state, version, reason)) {
    error = "cannot read the history " + shown + ": " + reason;
    return nullptr;
  }
  switch (state) {
    case PgSchemaState::kCurrent:
      break;
    case PgSchemaState::kNewer:
      error = "the history " + shown + " was written by a newer Quillmere (schema " +
              std::to_string(version) + "; this one reads " + std::to_string(kPgSchemaVersion) +
              ")";
      return nullptr;
    case PgSchemaState::kOlder:
      error = "the history " + shown + " has an older schema (" + std::to_string(version) +
              "): start Quillmere once to bring it up to date";
      return nullptr;
    case PgSchemaState::kEmpty:
      error = "there is no history in " + shown;
      return nullptr;
    case PgSchemaState::kForeign:
      error = shown + " is not a Quillmere history";
      return nullptr;
  }
  // Readers never write: a mistaken statement cannot change the history.
  PgResult readOnly(PQexec(connection.get(), "SET default_transaction_read_only = on"));
  return std::make_unique<PgHistoryReader>(std::move(connection), uri);
}

}  // namespace quillmere
