// ConnectionRecords: who frees each connection's body record, so that a complete request keeps
// its body however soon its client goes away.
//
// A record lives as long as its connection: OnAccept makes it (the connection's extra data) and
// OnClose frees it. The one exception is a request whose worker is due: OnMessageComplete notes
// it (WorkerDue) before it submits the worker, and should the client close or reset the
// connection before the worker has taken the body, OnClose leaves the record to the worker
// (Close) instead of freeing it. The worker then takes the body and frees the record (TakeBody).
//
// Threads: WorkerDue and Close run on the network threads (one connection's events one after
// another), TakeBody on the pool threads. Each connection's entry and the taking and freeing of
// its record happen under its RecordLock: one of a few locks shared by connection ID, so a long
// copy out of one record seldom holds up another connection.
#ifndef QUILLMERE_HTTP_CONNECTION_RECORDS_H
#define QUILLMERE_HTTP_CONNECTION_RECORDS_H

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "hpsocket/HPSocket4C.h"
#include "http/body_buffer.h"
#include "http/server_component.h"

namespace quillmere {

class ConnectionRecords {
 public:
  constexpr ConnectionRecords() = default;
  ConnectionRecords(const ConnectionRecords&) = delete;
  ConnectionRecords& operator=(const ConnectionRecords&) = delete;

  /// The request on `connID` is complete and its worker is on its way: until the worker has
  /// taken the body, closing the connection leaves the record to it. Network threads, before the
  /// worker is submitted.
  void WorkerDue(HP_CONNID connID);

  /// The connection is closing: clears its extra data and frees its record with whatever body it
  /// still holds, unless its worker is due; then the record is left to the worker. Nothing for a
  /// connection without a record. Network threads (OnClose).
  void Close(HttpServerComponent& server, HP_HttpServer sender, HP_CONNID connID);

  /// A copy of the body collected for the connection's request; empty when it has no record.
  /// The record is emptied for the next request, or freed when the connection has closed
  /// meanwhile. Ends the wait that WorkerDue began. Pool threads (the worker).
  std::string TakeBody(HttpServerComponent& server, HP_HttpServer sender, HP_CONNID connID);

  /// Frees the records left to workers that never came. Main thread, once the pool has stopped
  /// and the server is gone (nothing else touches the records then).
  void FreeLeftRecords();

  /// How many requests wait for their worker to take the body. Safe from any thread; for tests.
  std::size_t DueCount();

 private:
  struct Due {
    HP_CONNID connID;
    BodyRecord* left;  // the record OnClose left to the worker; null while the connection is open
  };
  struct Stripe {
    std::mutex lock;        // the RecordLock of the connections whose ID falls here
    std::vector<Due> dues;  // guarded by lock
  };

  Stripe& StripeOf(HP_CONNID connID) { return stripes_[connID % stripes_.size()]; }

  std::array<Stripe, 16> stripes_{};
};

}  // namespace quillmere

#endif  // QUILLMERE_HTTP_CONNECTION_RECORDS_H
