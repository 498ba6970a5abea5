// A thin layer over libpq (Debian's libpq-dev): connections and results as owning handles, the
// connection URIs of the history and their texts for the user with the password masked. Nothing
// here knows the history's schema.
//
// Threads: a PgConnection belongs to one thread at a time; PgCancel may be used from any thread.
#ifndef QUILLMERE_HISTORY_PG_CONNECTION_H
#define QUILLMERE_HISTORY_PG_CONNECTION_H

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct PgConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

/// `uri` with the password (in its user part and in a `password=` parameter) as "***", for every
/// text the user sees.
std::string MaskDatabaseUri(std::string_view uri);

/// Connects to `uri` (client encoding UTF-8, whatever the URI says), waiting at most
/// `timeoutSeconds` unless the URI sets connect_timeout itself. Null with `error` (one line,
/// password masked) when it cannot.
PgConnection ConnectPg(const std::string& uri, int timeoutSeconds, std::string& error);

/// The connection's last error as one line, without the password of `uri`.
std::string PgErrorLine(PGconn* connection, std::string_view uri);

/// A parameter of PgExec: a text, or NULL when empty.
using PgParameter = std::optional<std::string>;

/// Runs `sql` with `parameters` ($1, $2…, as text); one statement.
PgResult PgExec(PGconn* connection, const std::string& sql,
                const std::vector<PgParameter>& parameters = {});

/// True when `result` is a success: a command's or rows.
bool PgSucceeded(const PgResult& result);

/// The SQLSTATE of a failed `result` ("" when it has none, as when the connection broke).
std::string PgState(const PgResult& result);

/// The value at row 0, column 0 as a number; nothing when there is none or it is NULL.
std::optional<std::int64_t> PgInt(const PgResult& result, int row = 0, int column = 0);

}  // namespace quillmere

#endif  // QUILLMERE_HISTORY_PG_CONNECTION_H
