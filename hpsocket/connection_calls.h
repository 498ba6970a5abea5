// Calls from a connection into the application, shared by the connection's role files: each
// call is bracketed for the server's stall watcher, and a callback that is not installed gives
// its default result. Private to the connection's .cc files.
#ifndef QUILLMERE_HPSOCKET_CONNECTION_CALLS_H
#define QUILLMERE_HPSOCKET_CONNECTION_CALLS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hpsocket/connection.h"
#include "hpsocket/listener.h"
#include "hpsocket/server.h"
#include "hpsocket/thread_check.h"

/// In a Connection method that the header marks "strand": asserts (where thread checks are on)
/// that the calling thread runs the connection's strand.
#define QUILLMERE_ASSERT_ON_STRAND() \
  QUILLMERE_ASSERT_THREAD(serial_.running_here(), "the connection's strand")

namespace quillmere {

/// The network thread's read buffer of at least `size` bytes: connections hold none while idle.
inline char* ThreadReadBuffer(size_t size) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    buffer = std::make_unique<char[]>(size);
    capacity = size;
  }
  return buffer.get();
}

/// Now on the steady clock, for the connection's time stamps.
inline SteadyClock::time_point SteadyNow() {
  return SteadyClock::now();
}

template <typename Fn, typename... Args>
En_HP_HandleResult Connection::CallHandle(Fn fn, Args... args) {
  if (!fn) return HR_IGNORE;
  HttpServer::CallbackScope scope(server_);
  return fn(server_.handle(), id_, args...);
}

template <typename Fn, typename... Args>
int Connection::CallParse(Fn fn, Args... args) {
  if (!fn) return HPR_OK;
  HttpServer::CallbackScope scope(server_);
  return static_cast<int>(fn(server_.handle(), id_, args...));
}

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_CONNECTION_CALLS_H
