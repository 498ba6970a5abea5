// An HTTP server object (HP_HttpServer): Start and Stop, the listening socket, the worker
// threads, and the connections it accepts (connection_table.h), kept moving by the stall
// watcher (stall_watcher.h).
//
// Threads: one asio::io_context run by the worker threads, built for several threads (server.cc
// says why and what it costs); each connection has its own strand, the acceptor another. Start and
// Stop are called from application threads (Stop refuses on a network or pool thread); everything
// else here is safe from any thread.
#ifndef QUILLMERE_HPSOCKET_SERVER_H
#define QUILLMERE_HPSOCKET_SERVER_H

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/connection_table.h"
#include "hpsocket/listener.h"
#include "hpsocket/server_settings.h"
#include "hpsocket/stall_watcher.h"
#include "hpsocket/thread_check.h"
#include "hpsocket/tls_contexts.h"
#include "hpsocket/transport.h"

namespace quillmere {

class Connection;

/// Now plus `wait` on the steady clock, saturating instead of overflowing.
inline std::chrono::steady_clock::time_point SteadyDeadline(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return wait >= room ? std::chrono::steady_clock::time_point::max() : now + wait;
}

class HttpServer {
 public:
  /// A stopped server calling `listener`'s callbacks; the listener must outlive it. A secure
  /// server runs TLS under HTTP and needs SetupTls before Start.
  explicit HttpServer(const Listener& listener, bool secure = false);
  /// Stops (blocking, with all the stop events) when started.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The handle callbacks receive as their sender.
  HP_HttpServer handle() { return this; }
  const Listener& listener() const { return listener_; }
  /// The settings of the current run (valid while started).
  const ServerSettings& active() const { return active_; }
  asio::io_context& io() { return io_; }

  /// Application threads. Binds `address` (numeric IPv4/IPv6, null or "" = 0.0.0.0) and
  /// `port` (0 = the OS chooses), starts the workers and accepts. False with last_error() set
  /// (and errno) on failure; a failure after binding began runs the stop path (OnShutdown).
  bool Start(const char* address, USHORT port);
  /// Application threads, blocking: closes the listener and every connection (OnClose each),
  /// joins the workers and fires OnShutdown in the caller. False (SE_ILLEGAL_STATE, EPERM) when
  /// not started or when called on a network or pool thread.
  bool Stop();

  En_HP_ServiceState state() const { return state_.load(); }
  En_HP_SocketError last_error() const { return last_error_.load(); }
  /// Any thread: what went wrong with the last failed operation when there is more to say than
  /// its code (OpenSSL's reason for a context that could not be built), else null. The text
  /// stays valid as long as the server; a later failure may rewrite it.
  const char* last_error_detail() const;
  bool secure() const { return secure_; }

  /// Application threads, while stopped: the TLS contexts (tls_contexts.h). False with
  /// SE_SSL_ENV_NOT_READY and the reason in last_error_detail(), or SE_ILLEGAL_STATE when
  /// started; -1 likewise for AddTls.
  bool SetupTls(const TlsContextFiles& files, HP_Fn_SNI_ServerNameCallback sni);
  int AddTls(const TlsContextFiles& files);
  void CleanupTls();
  /// Any thread: a copy of the stored settings, and replacing them.
  ServerSettings settings() const;
  template <typename Fn>
  void UpdateSettings(Fn&& change) {
    std::lock_guard lock(settings_mutex_);
    change(settings_);
  }

  /// The live connection with that id (also while its OnClose runs), or null.
  std::shared_ptr<Connection> Find(HP_CONNID id) const { return connections_.Find(id); }
  DWORD ConnectionCount() const { return static_cast<DWORD>(connections_.size()); }
  /// Copies up to `capacity` ids; returns the number of connections.
  DWORD ConnectionIds(HP_CONNID* ids, DWORD capacity) const {
    return static_cast<DWORD>(connections_.Ids(ids, capacity));
  }
  /// Disconnects every connection whose connect (or silence) period is at least `age`.
  bool DisconnectOlder(std::chrono::milliseconds age, bool force, bool by_silence);
  /// The bound address while started.
  bool ListenEndpoint(asio::ip::tcp::endpoint* out) const;

  /// Brackets a call into the application on a network thread, for the stall watcher.
  class CallbackScope : public StallWatcher::Scope {
   public:
    explicit CallbackScope(HttpServer& server) : StallWatcher::Scope(server.watcher_) {}
  };

  /// Connection strand, after OnClose: drops the table entry. A connection whose request was
  /// still unanswered is retained (connection_table.h), holding about `bytes` bytes, because an
  /// application thread may be about to read its request.
  void Remove(HP_CONNID id, std::shared_ptr<Connection> retain, size_t bytes) {
    QUILLMERE_ASSERT_THREAD(InNetworkThread(), "a network thread (the connection's strand)");
    connections_.Remove(id, std::move(retain), bytes, active_.max_connections);
  }
  /// Any thread: closes the live connection idle or stalled longest (Connection::IdleFor), if
  /// any, for a connection admitted over the table's size that the application accepted.
  void MakeRoom();
  /// Any thread: the application is done with the closed connection `id` (it answered, released
  /// or disconnected it); ends its retention.
  void Forget(HP_CONNID id) { connections_.Forget(id); }
  /// Application threads: waits, under the server's send-wait lock, until `check()` gives 0 or
  /// more (its result) or `max_wait` passes (ETIMEDOUT; none: no limit), looking again each
  /// time NotifySendProgress runs. `check` takes a connection's send queue lock (lock order:
  /// send_wait_mutex_ before a SendQueue's WordLock).
  template <typename Check>
  int WaitSendProgress(std::optional<std::chrono::milliseconds> max_wait, Check&& check) {
    const auto deadline =
        max_wait ? SteadyDeadline(*max_wait) : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(send_wait_mutex_);
    for (;;) {
      if (const int result = check(); result >= 0) return result;
      if (send_progress_.wait_until(lock, deadline) == std::cv_status::timeout) {
        const int result = check();
        return result >= 0 ? result : ETIMEDOUT;
      }
    }
  }
  /// Any thread (the writer, a close): bytes left a queue that a thread waits on.
  void NotifySendProgress() {
    std::lock_guard lock(send_wait_mutex_);
    send_progress_.notify_all();
  }

  /// Connection strand: a closed connection lingers (Connection::Linger) until DoneLingering;
  /// Stop ends the lingering ones at once.
  void Lingering(std::shared_ptr<Connection> connection);
  void DoneLingering(HP_CONNID id);

 private:
  bool Fail(En_HP_SocketError error, int err, const std::string& detail = {});
  void Succeed();
  void StopRunning();
  void DoAccept();
  void OnAccepted(const asio::error_code& ec, TcpSocket socket);
  void Admit(TcpSocket socket);
  void CloseAcceptor();
  void ScheduleSweep();
  void Sweep();

  const Listener& listener_;
  const bool secure_;
  TlsContexts tls_;  // written while stopped (under lifecycle_mutex_), read while started
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::strand<asio::io_context::executor_type> accept_strand_;
  asio::steady_timer accept_retry_;
  asio::ip::tcp::endpoint accepted_peer_;  // accept strand: the peer of the accept under way
  // The sweep that closes connections whose request stalls. Runs on the accept strand while the
  // server has connections, so an idle server has no timer waking it.
  asio::steady_timer sweep_timer_;
  bool sweeping_ = false;  // accept strand
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  StallWatcher watcher_;

  // Lock order: lifecycle_mutex_ first (Start, Stop; under it Stop takes the table's locks,
  // lingering_mutex_ and, through them, connections' WordLocks); lingering_mutex_ before a
  // connection's SerialQueue lock (StopLingering); settings_mutex_ and detail_mutex_ are leaves.
  mutable std::mutex settings_mutex_;
  ServerSettings settings_;
  ServerSettings active_;  // written by Start before any connection exists

  std::mutex lifecycle_mutex_;  // serialises Start and Stop
  std::atomic<En_HP_ServiceState> state_{SS_STOPPED};
  std::atomic<En_HP_SocketError> last_error_{SE_OK};
  mutable std::mutex detail_mutex_;
  char last_error_detail_[512] = {};  // guarded by detail_mutex_; "" when there is none
  asio::ip::tcp::endpoint
      listen_endpoint_;  // guarded by lifecycle_mutex_ writes; read while started

  ConnectionTable connections_;
  // Threads in Connection::WaitPending sleep here; the writers wake them (a leaf, but for the
  // send queue locks the waiters' checks take under it).
  std::mutex send_wait_mutex_;
  std::condition_variable send_progress_;
  std::mutex lingering_mutex_;
  std::condition_variable lingering_done_;
  std::unordered_map<HP_CONNID, std::shared_ptr<Connection>> lingering_;  // lingering_mutex_
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_SERVER_H
