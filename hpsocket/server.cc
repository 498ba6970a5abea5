#include "hpsocket/server.h"

#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <future>
#include <system_error>

#include "hpsocket/connection.h"
#include "hpsocket/connection_calls.h"
#include "hpsocket/thread_check.h"
#include "hpsocket/thread_role.h"
#include "hpsocket/tls_transport.h"
#include "hpsocket/transport.h"

namespace quillmere {
namespace {

// TCP keep-alive probes sent before a silent peer is declared dead.
constexpr int kKeepAliveProbes = 5;

// Blocks of at least this size are mapped on their own (glibc's mmap threshold, fixed).
constexpr int kMappedBlockBytes = 256 * 1024;

// The engine's own decision: memory stays bounded by what is in flight, also after a large
// message. glibc raises its mmap threshold to the size of each mapped block it frees (up to 32
// MiB), so after one large body or answer the next ones come from its heap and stay there once
// freed. A fixed threshold keeps every large block mapped on its own, and given back when freed.
void GiveLargeBlocksBack() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes); });
}

// The server whose Start or Stop the calling thread is inside (it runs OnPrepareListen and
// OnShutdown): a nested Start or Stop from those callbacks is refused instead of deadlocking.
thread_local const HttpServer* lifecycle_caller = nullptr;

struct LifecycleScope {
  explicit LifecycleScope(const HttpServer* server) { lifecycle_caller = server; }
  ~LifecycleScope() { lifecycle_caller = nullptr; }
};

void ApplyKeepAlive(int fd, std::chrono::milliseconds time, std::chrono::milliseconds every) {
  using std::chrono::seconds;
  const int on = time > time.zero() ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (!on) return;
  // Whole seconds, at least one: what the socket options take.
  const auto whole_seconds = [](std::chrono::milliseconds d) {
    return static_cast<int>(std::max<seconds::rep>(std::chrono::floor<seconds>(d).count(), 1));
  };
  const int idle = whole_seconds(time);
  const int interval = whole_seconds(every);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

}  // namespace

// Threads: one io_context, run by every worker thread (2 x CPUs + 2 by default), with a strand
// per connection. One io_context per worker (muduo's and nginx's model) was measured on a 2-vCPU
// VM at about a third fewer requests per CPU-second, so the workers share one. It is built with
// concurrency hint 1, which Asio documents as one thread but which keeps full locking: a worker
// that finished an event goes straight on to the handlers it posted (its private queue) instead
// of waking a sleeping worker for each; the stall watcher wakes another worker when a callback
// blocks one. Work posted from outside the workers (answers from application threads) goes to
// the shared queue and wakes an idle worker. What this costs: work that a callback itself hands
// to another connection while it blocks (answering or closing it) waits until it returns.
// The hint built for several threads (ASIO_CONCURRENCY_HINT_SAFE), measured against 1 with
// bench/hpsocket/run.sh on the shared 2-vCPU VM (CONNS="1 10 100" DURATION=2 ROUNDS=2, two runs
// each): context switches per request 1.2-3.0x, requests per CPU-second 0.4-0.9x, requests/s
// 0.9-1.0x at 10 and 100 connections (0.45-1.2x at 1, noisy); so 1 stays.
// tests/hpsocket/server_threading_test.cc fails if Asio stops running handlers on several workers
// at once, or stops taking work posted from outside while a worker is blocked.
HttpServer::HttpServer(const Listener& listener, bool secure)
    : listener_(listener),
      secure_(secure),
      io_(/*concurrency_hint=*/1),
      acceptor_(io_),
      accept_strand_(asio::make_strand(io_)),
      accept_retry_(io_),
      sweep_timer_(io_),
      watcher_(io_) {}

HttpServer::~HttpServer() {
  if (state_.load() != SS_STOPPED) {
    std::lock_guard life(lifecycle_mutex_);
    if (state_.load() == SS_STARTED) StopRunning();
  }
  connections_.ClearRetained();
}

ServerSettings HttpServer::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

// -------------------------------------------------------------------------- start, stop --

bool HttpServer::Fail(En_HP_SocketError error, int err, const std::string& detail) {
  {
    std::lock_guard lock(detail_mutex_);
    const size_t n = std::min(detail.size(), sizeof last_error_detail_ - 1);
    detail.copy(last_error_detail_, n);
    last_error_detail_[n] = '\0';
  }
  last_error_.store(error);
  errno = err;
  return false;
}

void HttpServer::Succeed() {
  {
    std::lock_guard lock(detail_mutex_);
    last_error_detail_[0] = '\0';
  }
  last_error_.store(SE_OK);
}

const char* HttpServer::last_error_detail() const {
  std::lock_guard lock(detail_mutex_);
  return last_error_detail_[0] ? last_error_detail_ : nullptr;
}

// ------------------------------------------------------------------------------------ TLS --

bool HttpServer::SetupTls(const TlsContextFiles& files, HP_Fn_SNI_ServerNameCallback sni) {
  std::lock_guard life(lifecycle_mutex_);
  if (state_.load() != SS_STOPPED) return Fail(SE_ILLEGAL_STATE, EPERM);
  std::string error;
  if (!tls_.Setup(files, sni, error)) return Fail(SE_SSL_ENV_NOT_READY, EINVAL, error);
  return true;
}

int HttpServer::AddTls(const TlsContextFiles& files) {
  std::lock_guard life(lifecycle_mutex_);
  if (state_.load() != SS_STOPPED) return Fail(SE_ILLEGAL_STATE, EPERM), -1;
  std::string error;
  const int index = tls_.Add(files, error);
  if (index < 0) Fail(SE_SSL_ENV_NOT_READY, EINVAL, error);
  return index;
}

void HttpServer::CleanupTls() {
  std::lock_guard life(lifecycle_mutex_);
  if (state_.load() == SS_STOPPED) tls_ = TlsContexts();
}

bool HttpServer::Start(const char* address, USHORT port) {
  if (lifecycle_caller == this) return Fail(SE_ILLEGAL_STATE, EPERM);
  std::lock_guard life(lifecycle_mutex_);
  LifecycleScope scope(this);
  const ServerSettings wanted = settings();
  if (!wanted.Valid()) return Fail(SE_INVALID_PARAM, EINVAL);
  if (state_.load() != SS_STOPPED) return Fail(SE_ILLEGAL_STATE, EPERM);
  if (secure_ && !tls_.ready()) return Fail(SE_SSL_ENV_NOT_READY, EPERM);
  state_.store(SS_STARTING);
  active_ = wanted;
  GiveLargeBlocksBack();

  const auto fail = [&](En_HP_SocketError error, int err) {
    StopRunning();
    return Fail(error, err);
  };

  asio::error_code ec;
  const std::string_view text = (address && *address) ? address : "0.0.0.0";
  const asio::ip::address ip = asio::ip::make_address(text, ec);
  if (ec) return fail(SE_SOCKET_CREATE, EADDRNOTAVAIL);
  const asio::ip::tcp::endpoint endpoint(ip, port);

  if (acceptor_.open(endpoint.protocol(), ec); ec) return fail(SE_SOCKET_CREATE, ec.value());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.set_option(asio::ip::tcp::no_delay(true), ec);
  ApplyKeepAlive(acceptor_.native_handle(), active_.keep_alive_time, active_.keep_alive_interval);
  if (acceptor_.bind(endpoint, ec); ec) return fail(SE_SOCKET_BIND, ec.value());
  if (FireHandle(listener_.on_prepare_listen, handle(),
                 static_cast<UINT_PTR>(acceptor_.native_handle())) == HR_ERROR) {
    return fail(SE_SOCKET_PREPARE, ECANCELED);
  }
  if (acceptor_.listen(static_cast<int>(std::min<DWORD>(active_.listen_queue, 0x7FFFFFFF)), ec);
      ec) {
    return fail(SE_SOCKET_LISTEN, ec.value());
  }
  listen_endpoint_ = acceptor_.local_endpoint(ec);

  work_.emplace(io_.get_executor());
  try {
    for (DWORD i = 0; i < active_.worker_threads; ++i) {
      workers_.emplace_back([this] {
        SetCurrentThreadRole(ThreadRole::kNetwork);
        io_.run();
      });
    }
  } catch (const std::system_error& e) {
    return fail(SE_WORKER_THREAD_CREATE, e.code().value());
  } catch (const std::bad_alloc&) {
    return fail(SE_WORKER_THREAD_CREATE, ENOMEM);
  }
  try {
    watcher_.Start();
  } catch (const std::system_error& e) {
    return fail(SE_WORKER_THREAD_CREATE, e.code().value());
  }
  asio::post(accept_strand_, [this] { DoAccept(); });
  state_.store(SS_STARTED);
  Succeed();
  return true;
}

bool HttpServer::Stop() {
  // On a network or pool thread, or inside this server's own Start or Stop, it would wait on
  // itself.
  if (IsEngineWorkerThread() || lifecycle_caller == this) return Fail(SE_ILLEGAL_STATE, EPERM);
  std::lock_guard life(lifecycle_mutex_);
  LifecycleScope scope(this);
  if (state_.load() != SS_STARTED) return Fail(SE_ILLEGAL_STATE, EPERM);
  StopRunning();
  Succeed();
  return true;
}

void HttpServer::StopRunning() {
  state_.store(SS_STOPPING);
  CloseAcceptor();
  for (const auto& connection : connections_.Snapshot()) connection->Disconnect(/*force=*/true);
  connections_.WaitEmpty();
  {
    // Connections still lingering after their close stop now, so the workers can finish.
    std::unique_lock lock(lingering_mutex_);
    for (const auto& [id, connection] : lingering_) connection->StopLingering();
    lingering_done_.wait(lock, [this] { return lingering_.empty(); });
  }
  work_.reset();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  watcher_.Stop();
  io_.restart();
  // Retained requests stay readable across Stop: workers queued before it may still read them.
  FireHandle(listener_.on_shutdown, handle());
  state_.store(SS_STOPPED);
}

void HttpServer::CloseAcceptor() {
  const auto close = [this] {
    asio::error_code ignored;
    accept_retry_.cancel();
    sweep_timer_.cancel();
    acceptor_.close(ignored);
  };
  if (workers_.empty()) {
    close();  // nothing runs yet (a Start that failed early)
    return;
  }
  std::promise<void> done;
  asio::post(accept_strand_, [&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

// ------------------------------------------------------------------------------ accepting --

// The accept strand's own members (accepted_peer_, sweeping_) are touched only on it.
#define QUILLMERE_ASSERT_ON_ACCEPT_STRAND() \
  QUILLMERE_ASSERT_THREAD(accept_strand_.running_in_this_thread(), "the accept strand")

void HttpServer::DoAccept() {
  QUILLMERE_ASSERT_ON_ACCEPT_STRAND();
  if (!acceptor_.is_open()) return;
  // The peer's address comes with the accept itself: a client that has already reset the
  // connection has no address to ask for afterwards, yet what it sent before is still read.
  acceptor_.async_accept(
      io_, accepted_peer_,
      asio::bind_executor(accept_strand_, [this](const asio::error_code& ec, TcpSocket socket) {
        OnAccepted(ec, std::move(socket));
      }));
}

void HttpServer::OnAccepted(const asio::error_code& ec, TcpSocket socket) {
  QUILLMERE_ASSERT_ON_ACCEPT_STRAND();
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory: try again a little later instead of spinning.
    accept_retry_.expires_after(std::chrono::milliseconds(50));
    accept_retry_.async_wait(asio::bind_executor(accept_strand_, [this](const asio::error_code& e) {
      if (!e) DoAccept();
    }));
    return;
  }
  if (state_.load() == SS_STARTED) Admit(std::move(socket));
  DoAccept();
}

void HttpServer::Admit(TcpSocket socket) {
  QUILLMERE_ASSERT_ON_ACCEPT_STRAND();
  const asio::ip::tcp::endpoint remote = accepted_peer_;
  asio::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  std::unique_ptr<Transport> transport;
  if (secure_) {
    SslPtr session = tls_.NewSession();
    if (!session) return;  // OpenSSL out of memory: the socket closes without events
    transport = std::make_unique<TlsTransport>(std::move(socket), std::move(session));
  } else {
    transport = std::make_unique<Transport>(std::move(socket));
  }
  const auto make = [&](HP_CONNID id) {
    return std::make_shared<Connection>(*this, std::move(transport), id, remote);
  };
  std::shared_ptr<Connection> connection = connections_.Add(active_.max_connections, make);
  if (!connection) {
    // Full: the connection idle or stalled longest makes room, whatever its stage (a request
    // head trickling in, a body that stopped, an upgraded connection, a handshake), so neither
    // idle nor slow sockets can lock clients out. The new one is admitted at once, over the
    // table's size, and room is made only once OnAccept has taken it (Connection::Open), so a
    // flood of sockets the application refuses evicts nobody; the table is over its size until
    // the evicted one has closed. When every connection waits for the application's answer,
    // the new socket closes without events.
    if (!connections_.LongestIdle(SteadyNow())) return;
    connection = connections_.Add(SIZE_MAX, make);
    connection->NeedRoom();
  }
  connection->Start();
  if (!sweeping_ &&
      (active_.request_timeout > std::chrono::milliseconds::zero() ||
       active_.upgraded_idle_timeout > std::chrono::milliseconds::zero() || secure_)) {
    sweeping_ = true;
    ScheduleSweep();
  }
}

void HttpServer::MakeRoom() {
  if (const std::shared_ptr<Connection> idle = connections_.LongestIdle(SteadyNow())) {
    idle->Evict();
  }
}

void HttpServer::ScheduleSweep() {
  QUILLMERE_ASSERT_ON_ACCEPT_STRAND();
  // A quarter of the shortest limit, so a stalled connection is closed at most 25 % late; at
  // most a second between looks.
  using std::chrono::milliseconds;
  milliseconds limit = secure_ ? kHandshakeTimeout : milliseconds::max();
  if (active_.request_timeout > milliseconds::zero()) {
    limit = std::min(limit, active_.request_timeout);
  }
  if (active_.upgraded_idle_timeout > milliseconds::zero()) {
    limit = std::min(limit, active_.upgraded_idle_timeout);
  }
  const milliseconds period = std::clamp(limit / 4, milliseconds(10), milliseconds(1000));
  sweep_timer_.expires_after(period);
  sweep_timer_.async_wait(asio::bind_executor(accept_strand_, [this](const asio::error_code& ec) {
    if (ec) {
      sweeping_ = false;
      return;
    }
    Sweep();
  }));
}

void HttpServer::Sweep() {
  QUILLMERE_ASSERT_ON_ACCEPT_STRAND();
  if (!acceptor_.is_open() || connections_.size() == 0) {
    sweeping_ = false;  // the next admission starts it again
    return;
  }
  const SteadyClock::time_point now = SteadyNow();
  connections_.ForEach([&](Connection& c) {
    if (c.RequestStalled(now)) c.PostTimeout();
  });
  ScheduleSweep();
}

void HttpServer::Lingering(std::shared_ptr<Connection> connection) {
  QUILLMERE_ASSERT_THREAD(InNetworkThread(), "a network thread (the connection's strand)");
  std::lock_guard lock(lingering_mutex_);
  const HP_CONNID id = connection->id();
  lingering_.emplace(id, std::move(connection));
}

void HttpServer::DoneLingering(HP_CONNID id) {
  QUILLMERE_ASSERT_THREAD(InNetworkThread(), "a network thread (the connection's strand)");
  std::shared_ptr<Connection> last_reference;  // released after the lock
  std::lock_guard lock(lingering_mutex_);
  if (auto it = lingering_.find(id); it != lingering_.end()) {
    last_reference = std::move(it->second);
    lingering_.erase(it);
  }
  if (lingering_.empty()) lingering_done_.notify_all();
}

// ------------------------------------------------------------------------------- queries --

bool HttpServer::DisconnectOlder(std::chrono::milliseconds age, bool force, bool by_silence) {
  if (age > kMaxDisconnectPeriod) return false;
  if (by_silence && !active_.mark_silence) return false;
  for (const auto& c : connections_.Snapshot()) {
    const std::chrono::milliseconds period = by_silence ? c->SilencePeriod() : c->ConnectPeriod();
    if (period >= age) c->Disconnect(force);
  }
  return true;
}

bool HttpServer::ListenEndpoint(asio::ip::tcp::endpoint* out) const {
  if (state_.load() != SS_STARTED) return false;
  *out = listen_endpoint_;
  return true;
}

}  // namespace quillmere
