// A look into an SQLite file from a test, beside the code under test: a connection of the test's
// own runs one statement. Header only: a test that includes it links SQLite::SQLite3.
#ifndef QUILLMERE_TESTS_SUPPORT_SQLITE_QUERY_H
#define QUILLMERE_TESTS_SUPPORT_SQLITE_QUERY_H

#include <sqlite3.h>

#include <string>

namespace quillmere::test_support {

/// Runs `sql` on the file at `path`: the first column of the first row, "" when there is none
/// or the file cannot be opened.
inline std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          auto* text = static_cast<std::string*>(out);
          if (text->empty() && columns > 0 && values[0] != nullptr) *text = values[0];
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

}  // namespace quillmere::test_support

#endif  // QUILLMERE_TESTS_SUPPORT_SQLITE_QUERY_H
