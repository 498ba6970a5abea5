// The engine's connection table modelled over the recording fake; see fake_connections.h.
#include "tests/support/fake_connections.h"

#include <cerrno>

#include "tests/support/fake_hpsocket.h"

namespace fake_hpsocket {

// Stores retention under the lock, then puts a hook on each connection call; every hook takes
// mutex_ itself, so engine threads can hit the fake while the test calls Open, Complete and Close.
void FakeConnections::Install(bool retention) {
  {
    std::lock_guard lock(mutex_);
    retention_ = retention;
  }
  // The extra pointer is stored only while the connection is known; once it is forgotten, setting
  // fails with FALSE.
  OnCall(HP_Server_SetConnectionExtra, [this](HP_Server, HP_CONNID id, PVOID extra) {
    std::lock_guard lock(mutex_);
    Connection* connection = Known(id);
    if (connection == nullptr) return FALSE;
    connection->extra = extra;
    return TRUE;
  });
  // On a gone connection FALSE is returned before anything is written through the out pointer.
  OnCall(HP_Server_GetConnectionExtra, [this](HP_Server, HP_CONNID id, PVOID* extra) {
    std::lock_guard lock(mutex_);
    Connection* connection = Known(id);
    if (connection == nullptr) return FALSE;
    *extra = connection->extra;
    return TRUE;
  });
  OnCall(HP_HttpServer_GetMethod, [this](HP_HttpServer, HP_CONNID id) -> LPCSTR {
    std::lock_guard lock(mutex_);
    Connection* connection = Known(id);
    // The text stays valid after the lock is released because map nodes never move and entries are
    // never erased; it changes only when Open or Complete replace this id's request.
    return connection != nullptr ? connection->request.method.c_str() : nullptr;
  });
  OnCall(HP_HttpServer_GetUrlField,
         [this](HP_HttpServer, HP_CONNID id, En_HP_HttpUrlField field) -> LPCSTR {
           std::lock_guard lock(mutex_);
           Connection* connection = Known(id);
           if (connection == nullptr) return nullptr;
           // Only the path is modelled: any other field of a known connection reads as an empty
           // text, while a gone connection reads as null.
           return field == HUF_PATH ? connection->request.path.c_str() : "";
         });
  OnCall(HP_HttpServer_IsUpgrade, [this](HP_HttpServer, HP_CONNID id) {
    std::lock_guard lock(mutex_);
    Connection* connection = Known(id);
    return connection != nullptr && connection->request.upgrade ? TRUE : FALSE;
  });
  OnCall(HP_HttpServer_IsKeepAlive, [this](HP_HttpServer, HP_CONNID id) {
    std::lock_guard lock(mutex_);
    Connection* connection = Known(id);
    return connection != nullptr && connection->request.keepAlive ? TRUE : FALSE;
  });
  OnCall(HP_HttpServer_SendResponse, [this](HP_HttpServer, HP_CONNID id, USHORT, LPCSTR,
                                            const HP_THeader*, int, const BYTE*, int) {
    std::lock_guard lock(mutex_);
    Connection& connection = table_[id];
    // A retained closed connection passes Known but fails the open check, so its answer is counted
    // as refused, ends the wait and leaves it forgotten for later getters.
    if (Known(id) == nullptr || !connection.open) {
      ++connection.refused;
      EndRequest(id);
      errno = EBADSLT;
      return FALSE;
    }
    ++connection.answered;
    EndRequest(id);
    return TRUE;
  });
  // Shared by Release and Disconnect: both end the wait for an answer and succeed only on a known
  // open connection; a retained closed one fails with EBADSLT and is forgotten.
  const auto endByApplication = [this](HP_CONNID id) {
    std::lock_guard lock(mutex_);
    const bool open = Known(id) != nullptr && table_[id].open;
    EndRequest(id);
    if (!open) errno = EBADSLT;
    return open ? TRUE : FALSE;
  };
  OnCall(HP_HttpServer_Release,
         [endByApplication](HP_HttpServer, HP_CONNID id) { return endByApplication(id); });
  OnCall(HP_Server_Disconnect,
         [endByApplication](HP_Server, HP_CONNID id, BOOL) { return endByApplication(id); });
}

void FakeConnections::Open(HP_CONNID id) {
  std::lock_guard lock(mutex_);
  // Re-opening an id starts it afresh: extra data, request and both counters go back to their
  // defaults.
  table_[id] = Connection{};
}

void FakeConnections::Complete(HP_CONNID id, FakeRequest request) {
  std::lock_guard lock(mutex_);
  Connection& connection = table_[id];
  connection.request = std::move(request);
  connection.awaitingAnswer = true;
}

void FakeConnections::Close(HP_CONNID id) {
  std::lock_guard lock(mutex_);
  Connection& connection = table_[id];
  connection.open = false;
  // Example: Complete then Close with retention on keeps forgotten false, so the getters answer
  // until SendResponse, Release or Disconnect; without the Complete, or with retention off, it is
  // forgotten here.
  if (!connection.awaitingAnswer || !retention_) connection.forgotten = true;
}

int FakeConnections::Answered(HP_CONNID id) {
  std::lock_guard lock(mutex_);
  return table_[id].answered;
}

int FakeConnections::Refused(HP_CONNID id) {
  std::lock_guard lock(mutex_);
  return table_[id].refused;
}

FakeConnections::Connection* FakeConnections::Known(HP_CONNID id) {
  const auto found = table_.find(id);
  // Forgotten entries stay in the map but are hidden from every hook.
  return found != table_.end() && !found->second.forgotten ? &found->second : nullptr;
}

void FakeConnections::EndRequest(HP_CONNID id) {
  Connection& connection = table_[id];
  connection.awaitingAnswer = false;
  // An open connection stays known after its answer, ready for its next request.
  if (!connection.open) connection.forgotten = true;
}

}  // namespace fake_hpsocket
