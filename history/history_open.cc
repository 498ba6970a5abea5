// Which store a path names: a PostgreSQL URI, else an SQLite file.
#include "history/history_store.h"
#include "history/pg_reader.h"
#include "history/pg_store.h"
#include "history/sqlite_reader.h"
#include "history/sqlite_store.h"

namespace quillmere {

bool IsDatabaseUri(std::string_view path) {
  return path.starts_with("postgresql://") || path.starts_with("postgres://");
}

// Any path that is not a database URI opens as an SQLite file.
std::unique_ptr<HistoryReader> OpenHistoryReader(const std::string& path, std::string& error) {
  return IsDatabaseUri(path) ? OpenPgHistoryReader(path, error)
                             : OpenSqliteHistoryReader(path, error);
}

// Chosen by the same test as the reader, so a given path is written and read through the same kind
// of store.
std::unique_ptr<HistoryStore> OpenHistoryStore(const HistorySettings& settings,
                                               std::string& problem) {
  return IsDatabaseUri(settings.path) ? OpenPgHistoryStore(settings, problem)
                                      : OpenSqliteHistoryStore(settings, problem);
}

}  // namespace quillmere
