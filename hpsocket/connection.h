// One accepted connection of an HTTP server. The connection ties its parts together:
//
//   transport.h      the byte stream (plain TCP, or TLS behind the same calls)
//   send_queue.h     bytes waiting to go out, queued from any thread
//   http_stage.h     HTTP requests, one at a time through the request gate, with the resume
//                    protocol (answer, gate, parse the next request)
//   ws_stage.h       WebSocket frames, after a WebSocket upgrade
//
// and its roles live in one file each: connection.cc (opening, and the calls other threads
// make), connection_reader.cc (reading, and the protocol stage the bytes go to),
// connection_http.cc (the HTTP stage's host: the parse events, parse errors, upgrades),
// connection_websocket.cc (the WebSocket stage),
// connection_writer.cc (writing the send queue), connection_close.cc (release, disconnect,
// close after drain, close).
//
// Threads: the connection's events run on its strand, a SerialQueue (never two at once). Methods
// marked "any thread" may be called from application threads and hand strand work over with
// Post.
// A Connection lives as long as its table entry or any pending handler (they capture
// shared_from_this()).
#ifndef QUILLMERE_HPSOCKET_CONNECTION_H
#define QUILLMERE_HPSOCKET_CONNECTION_H

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/http_request.h"
#include "hpsocket/http_response.h"
#include "hpsocket/http_stage.h"
#include "hpsocket/send_queue.h"
#include "hpsocket/serial_queue.h"
#include "hpsocket/transport.h"
#include "hpsocket/ws_stage.h"

namespace quillmere {

class HttpServer;
struct ServerSettings;

/// The protocol the connection's incoming bytes go to.
enum class Stage : uint8_t {
  kBeforeHttp,  ///< Auto-start off and StartHttp not called yet: raw, to OnReceive.
  kHttp,        ///< HTTP requests, through the parser.
  kRaw,         ///< After an upgrade that is not WebSocket: raw, to OnReceive.
  kWebSocket,   ///< After a WebSocket upgrade: frames, to the WS events.
};

/// What the connection waits for from its peer, for the server's sweeps (which time limit
/// applies), and what its last-progress time stamp means.
enum class Waiting : uint8_t {
  kNothing,       ///< Not HTTP yet: no time limit applies. Stamp: the last traffic.
  kHandshake,     ///< A TLS handshake is under way. Stamp: its start.
  kFirstRequest,  ///< HTTP, no request head complete yet. Stamp: HTTP's start.
  kHead,          ///< A request head has begun. Stamp: its first byte (or HTTP's start).
  kBody,          ///< A request body is being received. Stamp: the last bytes received.
  kNextRequest,   ///< Between requests of a kept-alive connection. Stamp: the last traffic.
  kUpgraded,      ///< Raw data or WebSocket frames after an upgrade. Stamp: the last traffic.
};

/// The clock of the engine's time stamps, deadlines and sweeps.
using SteadyClock = std::chrono::steady_clock;

/// A TLS handshake that has not finished this long after it began closes the connection.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};

class Connection final : public std::enable_shared_from_this<Connection>,
                         private HttpHost,
                         private WebSocketHost {
 public:
  /// A connection over `transport`; nothing happens until Open runs on its strand.
  Connection(HttpServer& server, std::unique_ptr<Transport> transport, HP_CONNID id,
             const asio::ip::tcp::endpoint& remote);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  HP_CONNID id() const { return id_; }

  /// Any thread: opens the connection on its strand (Open).
  void Start() {
    Post([self = shared_from_this()] { self->Open(); });
  }

  // ---- any thread; results are 0 or an errno value ----

  /// Queues the non-empty buffers, in order and contiguous (EBADSLT when closed or closing).
  int Send(const WSABUF* buffers, int count);
  /// Builds the response head for the current request, queues head and body together and marks
  /// the request answered (parsing of buffered bytes resumes). EINVAL for bad head texts or a
  /// null body with a positive length.
  int SendResponse(ResponseHead head, const BYTE* body, int length);
  /// Force: closes now, dropping queued data, OnClose(SO_CLOSE, 0). Otherwise shuts down the
  /// write side at once; the close follows when the peer closes. EBADSLT when closed.
  int Disconnect(bool force);
  /// Application threads (EPERM on a network thread): waits until at most `at_most` bytes are
  /// queued (0), the connection closes (EBADSLT) or `max_wait` passes (ETIMEDOUT; none: no
  /// limit). The writer wakes it as bytes go out; nothing polls.
  int WaitPending(size_t at_most, std::optional<std::chrono::milliseconds> max_wait);
  /// Closes gracefully once the queue has drained (forced after the release delay); any byte
  /// received from now on closes at once. EPERM before HTTP started, EALREADY when released.
  int Release();
  /// Attaches HTTP parsing to a connection accepted with auto-start off and fires OnHandShake
  /// in the caller's thread (over TLS: begins the handshake, whose end fires it). EPERM when
  /// closed, EALREADY when HTTP already runs.
  int StartHttp();
  /// Begins the TLS handshake of a connection accepted with auto-handshake off. EPERM when not
  /// TLS or closed, EALREADY when it has begun.
  int StartTlsHandshake();
  /// Stops or resumes reading from the socket.
  int PauseReceive(bool pause);
  /// Closes the connection if it is still stalled (OnClose(SO_RECEIVE, ETIMEDOUT)); the server's
  /// sweep calls it when RequestStalled said so.
  void PostTimeout();
  /// Closes an idle or stalled connection to make room for a new one (OnClose(SO_CLOSE, 0)).
  /// False when another admission already chose it.
  bool Evict();
  /// Accept strand, before Start: admitted over the table's size; once OnAccept has accepted it,
  /// Open makes room for it (HttpServer::MakeRoom). Until then it is not idle (IdleFor).
  void NeedRoom() { needs_room_.store(true, std::memory_order_relaxed); }

  // ---- queries, any thread ----

  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  bool connected() const { return send_queue_.open(); }
  /// Bytes queued in the engine, not yet handed to the kernel; false when closed.
  bool PendingBytes(int* out) const;
  void set_extra(PVOID extra) { extra_.store(extra, std::memory_order_relaxed); }
  PVOID extra() const { return extra_.load(std::memory_order_relaxed); }
  const asio::ip::tcp::endpoint& remote() const { return remote_; }
  /// The socket's local address; false once closed.
  bool LocalEndpoint(asio::ip::tcp::endpoint* out) const;
  /// Time since accept, and since data was last received.
  std::chrono::milliseconds ConnectPeriod() const;
  std::chrono::milliseconds SilencePeriod() const;
  /// The current request; see HttpRequest for when it may be read.
  const HttpRequest& request() const { return http_.request(); }
  /// http-parser errno of the parse error that ended the connection (0 when none).
  int parse_error() const { return http_.parse_error(); }
  /// The status the engine answered that parse error with (0: none, or not answered by it).
  USHORT parse_error_status() const { return http_.parse_error_status(); }
  /// The WebSocket stage once the connection reads frames, else null. The caller's reference
  /// to the connection keeps it alive.
  const WebSocketStage* websocket() const {
    return stage_.load(std::memory_order_acquire) == Stage::kWebSocket ? websocket_.get() : nullptr;
  }
  /// True, at `now`, when the peer has passed a time limit of the run's
  /// settings: a request head not complete within the request timeout of its first byte (the
  /// first request's: of the connection's start), a body with no bytes for that long, an
  /// upgraded connection with no traffic either way for the upgraded idle timeout, or a TLS
  /// handshake not finished within kHandshakeTimeout (or the request timeout, when shorter).
  /// Not while the peer waits for us: for an answer, for its queue to drain, or paused.
  bool RequestStalled(SteadyClock::time_point now) const;
  /// How long the connection has been idle or stalled (the time since its last-progress stamp,
  /// see Waiting), whatever its stage; empty when it may not be closed to make room: it waits
  /// for the application's answer, is closed or closing already, or waits for room itself.
  std::optional<SteadyClock::duration> IdleFor(SteadyClock::time_point now) const;

 private:
  // Calls an application callback (default result when not installed), marked for the
  // server's stall watcher.
  template <typename Fn, typename... Args>
  En_HP_HandleResult CallHandle(Fn fn, Args... args);
  template <typename Fn, typename... Args>
  int CallParse(Fn fn, Args... args);

  // Strand: OnAccept, then over TLS the handshake (unless auto-handshake is off), then
  // (HTTP auto-start) the parser and OnHandShake, then reading.
  void Open();

  // What the strand's queue calls when it needs to keep the connection alive.
  auto KeepAlive() {
    return [this] { return std::shared_ptr<void>(shared_from_this()); };
  }
  // Any thread: runs `fn()` on the connection's strand later, never in the caller.
  template <typename Fn>
  void Post(Fn&& fn) {
    serial_.Post(server_io(), KeepAlive(), std::forward<Fn>(fn));
  }
  // A completion handler that runs `fn(error_code)` on the connection's strand. `fn` must keep
  // the connection alive (capture shared_from_this()).
  template <typename Fn>
  auto Serialized(Fn&& fn) {
    return [this, fn = std::forward<Fn>(fn)](const asio::error_code& ec) mutable {
      serial_.Dispatch(server_io(), KeepAlive(), [fn = std::move(fn), ec]() mutable { fn(ec); });
    };
  }
  asio::io_context& server_io();
  // The settings of the server's run, fixed while it runs.
  const ServerSettings& settings() const;

  // Strand: waits until the socket is ready for what a transport step wants (kWantRead or
  // kWantWrite), then runs `step` again; a failed wait closes with `op`.
  void RetryWhenReady(IoStatus want, En_HP_SocketOperation op, void (Connection::*step)());

  // The TLS handshake (strand), connection.cc.
  void BeginHandshake();
  void DoHandshake();
  void OnHandshakeDone();
  void RefusePlainHttp();

  // Reading and the stage switch (strand), connection_reader.cc.
  void DoRead();
  void OnReadable(const asio::error_code& ec);
  void ReadAvailable();
  bool ShouldRead();
  bool OutputHeld();
  void ResumeHeldInput();
  void Consume(char* data, size_t size);
  void DeliverRaw(const char* data, size_t size);
  void OnPeerEof();

  // The HTTP stage's host (strand), connection_http.cc: the stage (http_stage.h) parses and
  // resumes; the connection fires the events and acts on errors and upgrades.
  void ResumeHttp();  // posted when an answer opens the gate
  bool OnStrand() const override;
  bool HttpClosed() override;
  bool HttpStopped() override;
  bool ReleaseRequested() override;
  bool PeerGone() override;
  size_t MaxBodySize() override;
  void ParsingResumed() override;
  void ReadOn() override;
  void CloseAfterAnswers() override;
  void ParseFailed(int code, const char* description, Refusal refusal) override;
  void Upgraded(char* rest, size_t size) override;
  void AnswerRefusal(Refusal refusal);
  int OnMessageBegin() override;
  int OnRequestLine(const char* method, const char* url) override;
  int OnHeader(const char* name, const char* value) override;
  int OnHeadersComplete() override;
  int OnBody(const char* data, size_t size) override;
  int OnChunkHeader(int size) override;
  int OnChunkComplete() override;
  int OnMessageComplete() override;

  // The WebSocket stage (strand), connection_websocket.cc.
  void ConsumeFrames(char* data, size_t size);
  En_HP_HandleResult CallWSMessageHeader(BOOL final, BYTE rsv, BYTE opcode, const BYTE* mask,
                                         ULONGLONG length) override;
  En_HP_HandleResult CallWSMessageBody(const BYTE* data, int length) override;
  En_HP_HandleResult CallWSMessageComplete() override;
  bool InputStopped() override;

  // Writing (strand), connection_writer.cc. Queue: any thread; `answers` marks the current
  // request answered in the same critical section as its bytes are queued.
  int Queue(const WSABUF* buffers, int count, bool answers);
  void DoWrite();
  void OnDrained();
  // Any thread: bytes went out; stamps the traffic where the waiting state counts it.
  void NoteSent();

  // Closing (strand), connection_close.cc. A closed connection may linger: its write side shut,
  // it reads and drops what the peer still sends, so that our last answers reach the peer.
  void Linger();
  void ArmLingerTimer();
  void LingerTick();
  void LingerRead();
  void EndLinger();
  bool lingering() const { return lingering_; }

 public:
  /// Any thread: ends a lingering close at once (the server stops).
  void StopLingering();

 private:
  void CloseAfterDrain(En_HP_SocketOperation op, int error);
  void Close(En_HP_SocketOperation op, int error);
  void ShutdownWrite();
  void PostClose(En_HP_SocketOperation op, int error);  // any thread
  bool WaitsForPeer() const;                            // any thread

  // Members are ordered to pack: one is kept per connection.
  HttpServer& server_;
  const std::unique_ptr<Transport> transport_;
  // The connection's strand: its events and the work other threads hand it run here, one at a
  // time.
  SerialQueue serial_;
  const HP_CONNID id_;
  const asio::ip::tcp::endpoint remote_;
  const std::chrono::steady_clock::time_point connected_at_;
  SendQueue send_queue_;  // any thread, own lock
  std::atomic<SteadyClock::time_point> last_receive_;
  std::atomic<SteadyClock::time_point> last_progress_;  // bytes received, or parsing resumed
  std::atomic<PVOID> extra_{nullptr};
  std::atomic<Waiting> waiting_{Waiting::kNothing};
  std::atomic<Stage> stage_{Stage::kBeforeHttp};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> handshake_begun_{false};  // TLS
  std::atomic<bool> paused_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> needs_room_{false};  // NeedRoom until Open has made room

  // Strand only.
  std::unique_ptr<WebSocketStage> websocket_;  // made on the strand before stage_ says so
  std::unique_ptr<asio::steady_timer> close_timer_;
  SteadyClock::time_point linger_started_;
  // The HTTP stage: its gate and answer marks any thread, the rest strand only (http_stage.h).
  // The flags after it may take its tail padding.
  [[no_unique_address]] HttpStage http_;
  bool read_armed_ = false;
  bool read_eof_ = false;
  bool held_for_output_ = false;  // not reading: more than kDrainLimit waits to go out
  bool write_shut_ = false;       // Disconnect shut our write side
  bool lingering_ = false;        // closed, reading and dropping until the peer closes
  bool linger_read_ = false;      // bytes came since the last look
  bool closing_ = false;          // a close waits for the queue to drain
  bool closed_ = false;
  bool notify_close_ = false;  // OnAccept accepted it: OnClose is due
  En_HP_SocketOperation close_op_ = SO_CLOSE;
  int close_error_ = 0;
  int linger_unacknowledged_ = 0;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_CONNECTION_H
