// The stores the shared history tests run against, one class per backend. Each gives a new,
// empty store of its own per test and removes it at the end:
//
//   HistorySettings Settings();           settings that point at the test's store
//   std::unique_ptr<HistoryStore> Open(const HistorySettings&, std::string& problem);
//   std::unique_ptr<HistoryReader> Reader(std::string& error);   a reader of the store
//   std::shared_ptr<void> HoldWrites();   while the result lives, the store's writes wait
//   std::string Unavailable();            why the backend cannot run here ("" when it can)
#ifndef QUILLMERE_TESTS_HISTORY_STORE_BACKENDS_H
#define QUILLMERE_TESTS_HISTORY_STORE_BACKENDS_H

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "history/history_store.h"
#include "history/pg_schema.h"
#include "tests/history/pg_server.h"
#include "tests/support/temporary_folder.h"

namespace quillmere {

/// A history file in a new temporary folder.
class SqliteBackend {
 public:
  std::string Unavailable() const { return {}; }
  std::string Path() const { return (folder() / std::string(kHistoryFileName)).string(); }
  const std::filesystem::path& folder() const { return folder_.path(); }

  HistorySettings Settings() const {
    HistorySettings settings;
    settings.path = Path();
    settings.commitDelay = std::chrono::milliseconds(5);
    settings.writerNice = 0;  // a busy machine must not stall the tests' writes
    return settings;
  }
  std::unique_ptr<HistoryStore> Open(const HistorySettings& settings, std::string& problem) {
    return OpenHistoryStore(settings, problem);
  }
  std::unique_ptr<HistoryReader> Reader(std::string& error) {
    return OpenHistoryReader(Path(), error);
  }
  /// Another connection holds the write lock.
  std::shared_ptr<void> HoldWrites() {
    sqlite3* db = nullptr;
    if (sqlite3_open(Path().c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot hold the write lock: " << sqlite3_errmsg(db);
    }
    return std::shared_ptr<void>(db, [](void* handle) {
      auto* held = static_cast<sqlite3*>(handle);
      sqlite3_exec(held, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(held);
    });
  }

 private:
  test_support::TemporaryFolder folder_{"history_"};
};

/// A fresh database on the test process's PostgreSQL server (tests/history/pg_server.h).
class PostgresBackend {
 public:
  PostgresBackend() : server_(test::PgServer::Shared(why_)) {
    if (server_ != nullptr) uri_ = server_->NewDatabase();
  }
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  std::string Unavailable() const { return server_ == nullptr ? why_ : std::string(); }
  const std::string& Path() const { return uri_; }
  test::PgServer* server() const { return server_; }

  HistorySettings Settings() const {
    HistorySettings settings;
    settings.path = uri_;
    settings.commitDelay = std::chrono::milliseconds(5);
    settings.writerNice = 0;
    return settings;
  }
  std::unique_ptr<HistoryStore> Open(const HistorySettings& settings, std::string& problem) {
    return OpenHistoryStore(settings, problem);
  }
  std::unique_ptr<HistoryReader> Reader(std::string& error) {
    return OpenHistoryReader(uri_, error);
  }
  /// Another session holds the writers' advisory lock.
  std::shared_ptr<void> HoldWrites() {
    PGconn* connection = PQconnectdb(uri_.c_str());
    PGresult* result = PQexec(
        connection, ("SELECT pg_advisory_lock(" + std::to_string(kPgWriteLock) + ")").c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << "cannot hold the writers' lock: " << PQerrorMessage(connection);
    }
    PQclear(result);
    return std::shared_ptr<void>(connection, [](void* handle) {
      PQfinish(static_cast<PGconn*>(handle));  // the session's lock goes with it
    });
  }

 private:
  std::string why_;
  test::PgServer* server_;
  std::string uri_;
};

using HistoryBackends = ::testing::Types<SqliteBackend, PostgresBackend>;

}  // namespace quillmere

#endif  // QUILLMERE_TESTS_HISTORY_STORE_BACKENDS_H
