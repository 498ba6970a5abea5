// A PostgreSQL server for the tests: Debian's binaries (postgresql 15) run from `initdb` in a new
// temporary folder, listening only on a Unix socket in that folder, as `nobody` when the tests
// run as root. One server per test process, started at the first use and stopped by its PID at
// exit; each test takes a fresh database.
//
// Threads: the main (test) thread.
#ifndef QUILLMERE_TESTS_HISTORY_PG_SERVER_H
#define QUILLMERE_TESTS_HISTORY_PG_SERVER_H

#include <sys/types.h>

#include <string>

namespace quillmere::test {

class PgServer {
 public:
  /// The process's server, started now when it is not yet; null when it cannot be (`why` then
  /// says why, e.g. that the PostgreSQL binaries are missing).
  static PgServer* Shared(std::string& why);

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  /// Creates a new empty database; its URI ("postgresql:///NAME?host=FOLDER&user=postgres"),
  /// with `password` in the user part when given (the server trusts every local connection).
  std::string NewDatabase(const std::string& password = "");
  /// The URI of `database`.
  std::string Uri(const std::string& database, const std::string& password = "") const;
  /// Runs `sql` on `uri`; false when it fails (the failure is added to the test).
  bool Exec(const std::string& uri, const std::string& sql);

  /// Stops the server (fast shutdown: connections are cut) and waits until it is gone.
  void Stop();
  /// Starts it again on the same data; false when it does not come up.
  bool Start();

 private:
  PgServer() = default;
  bool Init(std::string& why);
  // Runs `command` (a shell command line) as the server's user.
  int RunAsServerUser(const std::string& command) const;

  std::string bin_;     // the folder of initdb, pg_ctl and postgres
  std::string folder_;  // the temporary folder: data/, the socket, log
  pid_t pid_ = -1;      // the postmaster
  bool asNobody_ = false;
  int databases_ = 0;
};

}  // namespace quillmere::test

#endif  // QUILLMERE_TESTS_HISTORY_PG_SERVER_H
