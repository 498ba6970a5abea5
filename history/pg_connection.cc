#include "history/pg_connection.h"

#include <cstdlib>

namespace quillmere {
namespace {

// Replaces every occurrence of `secret` (when not empty) in `text` by "***".
std::string Hide(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// The password the URI carries, in its user part or as a parameter; "" for none.
std::string PasswordOf(std::string_view uri) {
  std::string password;
  const std::size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = uri.find_first_of("/?", start);
    const std::string_view authority =
        uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      const std::size_t colon = user.find(':');
      if (colon != std::string_view::npos) password = std::string(user.substr(colon + 1));
    }
  }
  return password;
}

}  // namespace

std::string MaskDatabaseUri(std::string_view uri) {
  std::string masked(uri);
  const std::size_t scheme = masked.find("://");
  if (scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    std::size_t end = masked.find_first_of("/?", start);
    if (end == std::string::npos) end = masked.size();
    const std::size_t at = masked.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = masked.find(':', start);
      if (colon != std::string::npos && colon < at)
        masked.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=… as a parameter of the URI or of a key=value string.
  for (std::size_t at = masked.find("password="); at != std::string::npos;
       at = masked.find("password=", at + 1)) {
    const std::size_t value = at + 9;
    const std::size_t end = masked.find_first_of("& ", value);
    masked.replace(value, (end == std::string::npos ? masked.size() : end) - value, "***");
  }
  return masked;
}

PgConnection ConnectPg(const std::string& uri, int timeoutSeconds, std::string& error) {
  const std::string timeout = std::to_string(timeoutSeconds);
  // The URI comes last, so what it sets itself wins.
  const char* const keywords[] = {"connect_timeout", "application_name", "dbname",
                                  "client_encoding", nullptr};
  const char* const values[] = {timeout.c_str(), "quillmere", uri.c_str(), "UTF8", nullptr};
  PgConnection connection(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
  if (connection == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    error = PgErrorLine(connection.get(), uri);
    return nullptr;
  }
  // The server's notices ("extension already exists, skipping", the notice of a shutdown) would
  // go to standard error, which headless carries the program's own lines on: failures are told
  // through the results instead.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  return connection;
}

std::string PgErrorLine(PGconn* connection, std::string_view uri) {
  std::string text = connection != nullptr ? PQerrorMessage(connection) : "not connected";
  // libpq's messages may run over several lines ("connection to server … failed: …\n\tIs the
  // server running…"): one line for the user.
  for (char& c : text) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string squeezed;
  for (const char c : text) {
    if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += c;
  }
  if (squeezed.empty()) squeezed = "the connection failed";
  return Hide(squeezed, PasswordOf(uri));
}

PgResult PgExec(PGconn* connection, const std::string& sql,
                const std::vector<PgParameter>& parameters) {
  std::vector<const char*> values;
  values.reserve(parameters.size());
  for (const PgParameter& parameter : parameters) {
    values.push_back(parameter ? parameter->c_str() : nullptr);
  }
  return PgResult(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
}

bool PgSucceeded(const PgResult& result) {
  if (result == nullptr) return false;
  const ExecStatusType status = PQresultStatus(result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgState(const PgResult& result) {
  if (result == nullptr) return {};
  const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

std::optional<std::int64_t> PgInt(const PgResult& result, int row, int column) {
  if (!PgSucceeded(result) || PQntuples(result.get()) <= row || PQnfields(result.get()) <= column ||
      PQgetisnull(result.get(), row, column)) {
    return std::nullopt;
  }
  return std::strtoll(PQgetvalue(result.get(), row, column), nullptr, 10);
}

}  // namespace quillmere
