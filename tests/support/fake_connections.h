// Connections as the engine keeps them, modelled over the recording fake (fake_hpsocket.h): each
// connection's extra data, its current request (method, path, keep-alive, upgrade) and whether it
// is still open.
//
// It models the engine's retention of a closed connection's request: a connection that closes
// while its request awaits the answer (between OnMessageComplete and the answer) still answers
// the request getters and the extra data until the application answers, releases or
// disconnects it; the answer then fails with EBADSLT, as every call on a connection that is gone
// does. With retention off, a closed connection is forgotten at once.
//
// Install() puts hooks on the fake's functions, so call it after fake_hpsocket::Reset(). Safe
// from any thread.
#ifndef QUILLMERE_TESTS_SUPPORT_FAKE_CONNECTIONS_H
#define QUILLMERE_TESTS_SUPPORT_FAKE_CONNECTIONS_H

#include <map>
#include <mutex>
#include <string>

#include "hpsocket/HPSocket4C.h"

namespace fake_hpsocket {

/// One request as the engine describes it to the application.
struct FakeRequest {
  std::string method = "GET";
  std::string path = "/";
  bool keepAlive = true;
  bool upgrade = false;
};

class FakeConnections {
 public:
  /// Hooks the extra data, the request getters, SendResponse, Release and Disconnect.
  void Install(bool retention = true);

  /// A new open connection with no request yet (as OnAccept finds it).
  void Open(HP_CONNID id);
  /// The request of `id` is complete (as OnMessageComplete finds it): it awaits its answer.
  void Complete(HP_CONNID id, FakeRequest request);
  /// The client has gone and OnClose has run (during OnClose the engine still answers
  /// everything): the connection is closed. Its request stays readable when it awaits its answer
  /// and retention is on.
  void Close(HP_CONNID id);

  /// How many answers the engine accepted, and refused, for `id`.
  int Answered(HP_CONNID id);
  int Refused(HP_CONNID id);

 private:
  struct Connection {
    PVOID extra = nullptr;
    FakeRequest request;
    bool open = true;
    bool awaitingAnswer = false;
    bool forgotten = false;  // kept in the table so the texts handed out stay valid
    int answered = 0;
    int refused = 0;
  };
  // The connection as the engine knows it; null when it is gone (closed and not retained).
  Connection* Known(HP_CONNID id);
  // Ends the wait for an answer; a closed connection is then forgotten.
  void EndRequest(HP_CONNID id);

  std::mutex mutex_;
  bool retention_ = true;                  // guarded by mutex_
  std::map<HP_CONNID, Connection> table_;  // guarded by mutex_
};

}  // namespace fake_hpsocket

#endif  // QUILLMERE_TESTS_SUPPORT_FAKE_CONNECTIONS_H
