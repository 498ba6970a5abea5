#include "tests/history/pg_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace quillmere::test {
namespace {

std::unique_ptr<PgServer>& Instance() {
  static std::unique_ptr<PgServer> server;  // stopped at exit
  return server;
}

}  // namespace

PgServer* PgServer::Shared(std::string& why) {
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<PgServer> server(new PgServer());
    if (server->Init(failure)) Instance() = std::move(server);
  }
  why = failure;
  return Instance().get();
}

int PgServer::RunAsServerUser(const std::string& command) const {
  const std::string line =
      asNobody_ ? "setpriv --reuid=nobody --regid=nogroup --clear-groups -- sh -c '" + command + "'"
                : command;
  return std::system(line.c_str());
}

bool PgServer::Init(std::string& why) {
  for (const char* candidate :
       {"/usr/lib/postgresql/17/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/15/bin"}) {
    if (access((std::string(candidate) + "/initdb").c_str(), X_OK) == 0) {
      bin_ = candidate;
      break;
    }
  }
  if (bin_.empty()) {
    why =
        "PostgreSQL's server binaries are not installed (/usr/lib/postgresql/*/bin/initdb); "
        "scripts/setup.sh installs them";
    return false;
  }
  std::string pattern = "/tmp/quillmere_pg_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a temporary folder for PostgreSQL";
    return false;
  }
  folder_ = pattern;
  asNobody_ = geteuid() == 0;
  if (asNobody_) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      why = "cannot hand the temporary folder to the user nobody";
      return false;
    }
  }
  const std::string initdb = bin_ + "/initdb -N -A trust -U postgres -E UTF8 --locale=C.UTF-8 -D " +
                             folder_ + "/data >" + folder_ + "/initdb.log 2>&1";
  if (RunAsServerUser(initdb) != 0) {
    why = "initdb failed (see " + folder_ + "/initdb.log)";
    return false;
  }
  std::ofstream(folder_ + "/data/postgresql.auto.conf", std::ios::app)
      << "listen_addresses = ''\nunix_socket_directories = '" << folder_
      << "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         "max_connections = 200\n";
  if (!Start()) {
    why = "PostgreSQL did not start (see " + folder_ + "/log)";
    return false;
  }
  return true;
}

bool PgServer::Start() {
  const int code = RunAsServerUser(bin_ + "/pg_ctl -w -t 30 -D " + folder_ + "/data -l " + folder_ +
                                   "/log start >/dev/null");
  std::ifstream pidFile(folder_ + "/data/postmaster.pid");
  pid_ = -1;
  pidFile >> pid_;
  return code == 0 && pid_ > 0;
}

void PgServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);  // fast shutdown: sessions are ended, then the server exits
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kill(pid_, 0) == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (kill(pid_, 0) == 0) kill(pid_, SIGKILL);
  pid_ = -1;
}

PgServer::~PgServer() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string PgServer::Uri(const std::string& database, const std::string& password) const {
  return "postgresql://postgres" + (password.empty() ? "" : ":" + password) + "@/" + database +
         "?host=" + folder_;
}

bool PgServer::Exec(const std::string& uri, const std::string& sql) {
  PGconn* connection = PQconnectdb(uri.c_str());
  PGresult* result = PQexec(connection, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
  return ok;
}

std::string PgServer::NewDatabase(const std::string& password) {
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  Exec(Uri("postgres"), "CREATE DATABASE " + name);
  return Uri(name, password);
}

}  // namespace quillmere::test
