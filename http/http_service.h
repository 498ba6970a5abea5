// HttpService: the program-wide objects of the HTTP service and the sequences that prepare, run
// and release them.
//
// The engine's callbacks carry no user data, so the event handlers (http/handlers.h) and the
// request worker (http/request_worker.h) reach these objects through ProgramHttpService(): the one
// server component, the one task pool and ServerHandle, the handle of the HTTP server object.
// An HTTPS server (SecureServerHandle) may be added on the same listener: its events reach the
// same handlers, which answer on whichever server sent them and tell the two apart by the
// sender; the access checks can go by connection ID alone, since the engine never gives
// two connections the same ID, whichever server they belong to. The object is
// constant-initialised, so it exists before main and before any thread; it is destroyed
// after main returns, and its destruction calls nothing in the engine (TearDown has released
// every engine object by then).
//
// Threads: SetUp, Start, Stop and TearDown belong to the main thread (the window thread, or main
// in headless mode) and never overlap. ServerHandle is safe from any thread; the component, the
// pool and the access checks are used from the network and pool threads as their headers
// allow.
#ifndef QUILLMERE_HTTP_HTTP_SERVICE_H
#define QUILLMERE_HTTP_HTTP_SERVICE_H

#include <atomic>
#include <string>
#include <string_view>

#include "hpsocket/HPSocket4C.h"
#include "http/access_gate.h"
#include "http/server_component.h"
#include "http/task_pool.h"

namespace quillmere {

class HttpService {
 public:
  constexpr HttpService() = default;
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// Prepares the service, in this order: lets the network clock ask its server (undoing the
  /// last TearDown's StopNetworkClock); creates the server on a new listener and keeps its
  /// handle as ServerHandle, and sets its body limit to kMaxBodyBytes; creates the task pool and
  /// starts it with the engine's default thread count, no queue limit and TRP_WAIT_FOR; installs
  /// the event handlers. Results are not examined: a server that cannot be made leaves ServerHandle
  /// null or kNoListenerServer, and Start then fails. Main thread only, once before each TearDown.
  void SetUp();

  /// Creates an HTTPS server on the listener beside the HTTP one, keeps its handle as
  /// SecureServerHandle and sets its body limit to kMaxBodyBytes; it shares the handlers, the pool
  /// and the access checks. Its TLS context must be set up (component().SetupSSLContext) before
  /// StartSecure. A server that cannot be made leaves the handle null or kNoListenerServer. Main
  /// thread only, after SetUp, at most once before each TearDown.
  void AddSecureServer();

  /// Who may send and how many (http/access_gate.h): without a call, or with empty settings,
  /// everyone and any number. Main thread only, after SetUp and before the first Start; the
  /// settings hold until TearDown.
  void SetAccess(AccessSettings settings);

  /// The checks of SetAccess; null when there are none. Safe from the network and pool threads
  /// while a server runs.
  AccessGate* access() const { return access_.get(); }

  /// Starts the server on `address` (numeric; empty: every IPv4 address) and `port` (0: the
  /// system chooses). True when it listens; on failure errno tells why (EADDRINUSE for a busy
  /// port). Main thread only; blocks while the engine starts.
  bool Start(std::string_view address, USHORT port);

  /// Starts the HTTPS server the same way. False without an HTTPS server or its TLS context,
  /// and when it cannot listen (errno as for Start). Main thread only; blocks as Start does.
  bool StartSecure(std::string_view address, USHORT port);

  /// Stops the server, and the HTTPS server when there is one, closing every connection; the
  /// pool keeps running. True when every stop succeeded. Main thread only; blocks until the
  /// engine's threads are done.
  bool Stop();

  /// Where the started server listens, e.g. "127.0.0.1" and 41234; false when it does not.
  /// Safe from any thread.
  bool GetListenAddress(std::string& address, USHORT& port);
  /// The same for the HTTPS server.
  bool GetSecureListenAddress(std::string& address, USHORT& port);

  /// Releases the service promptly whatever the clock server does, and loses no request that
  /// was received in full. In this order: stops the network clock (StopNetworkClock), so the
  /// clock request under way, if any, is cut short and it and every GET still queued are stamped
  /// by the local clock; stops the task pool, waiting for its queued and running tasks, which now
  /// take no time, so that no request worker uses the server after it is gone (requests that
  /// complete meanwhile are answered on their network thread, see OnMessageComplete); destroys the
  /// server and the HTTPS server, if any (which stops them and closes their connections); clears
  /// ServerHandle and SecureServerHandle; destroys the pool (with the bodies of tasks it never
  /// ran) and the listener; drops the access checks. Calls nothing when SetUp has not run since
  /// the last TearDown. Main thread only.
  void TearDown();

  /// The one server component. Its listener is written by SetUp and TearDown only.
  HttpServerComponent& component() { return component_; }
  /// The one task pool. Its handle is written by SetUp and TearDown only.
  TaskPool& pool() { return pool_; }

  /// ServerHandle: the server made by SetUp; null before SetUp and after TearDown. Safe from
  /// any thread.
  HP_HttpServer ServerHandle() const { return serverHandle_.load(std::memory_order_acquire); }
  /// The HTTPS server made by AddSecureServer; null without one. Safe from any thread.
  HP_HttpServer SecureServerHandle() const {
    return secureServerHandle_.load(std::memory_order_acquire);
  }

 private:
  HttpServerComponent component_;
  TaskPool pool_;
  std::atomic<HP_HttpServer> serverHandle_{nullptr};        // written on the main thread
  std::atomic<HP_HttpServer> secureServerHandle_{nullptr};  // written on the main thread
  bool setUp_ = false;                                      // main thread only
  std::unique_ptr<AccessGate> access_;  // written on the main thread while no server runs
};

/// The program's one HTTP service, reached by the event handlers and the request worker.
/// Safe from any thread.
HttpService& ProgramHttpService();

}  // namespace quillmere

#endif  // QUILLMERE_HTTP_HTTP_SERVICE_H
