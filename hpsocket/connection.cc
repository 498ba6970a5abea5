// A connection's opening and the calls other threads make on it.
#include "hpsocket/connection.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "hpsocket/connection_calls.h"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

// The thread's response-head buffer is freed after a head larger than this.
constexpr size_t kKeptHeadCapacity = 16 * 1024;

}  // namespace

Connection::Connection(HttpServer& server, std::unique_ptr<Transport> transport, HP_CONNID id,
                       const asio::ip::tcp::endpoint& remote)
    : server_(server),
      transport_(std::move(transport)),
      id_(id),
      remote_(remote),
      connected_at_(Clock::now()),
      send_queue_(*transport_),
      last_receive_(SteadyNow()),
      last_progress_(last_receive_.load(std::memory_order_relaxed)),
      http_(*this) {}

Connection::~Connection() = default;

asio::io_context& Connection::server_io() {
  return server_.io();
}

const ServerSettings& Connection::settings() const {
  return server_.active();
}

void Connection::Open() {
  QUILLMERE_ASSERT_ON_STRAND();
  const Listener& l = server_.listener();
  if (CallHandle(l.on_accept, static_cast<UINT_PTR>(transport_->fd())) == HR_ERROR) {
    Close(SO_ACCEPT, ECANCELED);  // rejected: silent, notify_close_ is still false
    return;
  }
  if (needs_room_.load(std::memory_order_relaxed)) {
    server_.MakeRoom();
    needs_room_.store(false, std::memory_order_relaxed);
  }
  if (transport_->secure()) {
    notify_close_ = true;  // a failed handshake gives OnClose
    // With HTTP auto-start off, StartHttp begins the handshake; with auto-handshake off,
    // StartSSLHandShake does. Nothing is read before.
    if (settings().http_auto_start && settings().ssl_auto_handshake) BeginHandshake();
    return;
  }
  if (settings().http_auto_start) {
    stage_.store(Stage::kHttp, std::memory_order_release);
    waiting_.store(Waiting::kFirstRequest, std::memory_order_relaxed);
    if (CallHandle(l.on_hand_shake) == HR_ERROR) {
      Close(SO_ACCEPT, ECANCELED);
      return;
    }
  }
  notify_close_ = true;
  DoRead();
}

// ---------------------------------------------------------------------------- TLS handshake --

void Connection::BeginHandshake() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (closed_ || handshake_begun_.exchange(true)) return;
  last_progress_.store(SteadyNow(), std::memory_order_relaxed);
  waiting_.store(Waiting::kHandshake, std::memory_order_relaxed);
  DoHandshake();
}

void Connection::DoHandshake() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (closed_) return;
  const IoResult r = transport_->Handshake();
  switch (r.status) {
    case IoStatus::kOk:
    case IoStatus::kDrained:
      OnHandshakeDone();
      return;
    case IoStatus::kWantRead:
    case IoStatus::kWantWrite:
      RetryWhenReady(r.status, SO_RECEIVE, &Connection::DoHandshake);
      return;
    case IoStatus::kEof:
      Close(SO_CLOSE, 0);
      return;
    case IoStatus::kError:
      if (r.error == kPlainHttpOnTlsError) {
        RefusePlainHttp();
      } else {
        Close(SO_RECEIVE, r.error);
      }
      return;
  }
}

// The engine's own decision: a client that speaks plain HTTP to a TLS port is told so in plain
// HTTP, as a refused request is (400, a line saying to use https), and the connection closes as
// after a parse error, lingering so the answer is not lost to a reset.
void Connection::RefusePlainHttp() {
  QUILLMERE_ASSERT_ON_STRAND();
  std::string answer;
  AppendRefusal(Refusal::kPlainHttpOnTls, settings().local_version, answer);
  // A new connection's socket takes these few bytes at once.
  (void)::send(transport_->fd(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Close(SO_RECEIVE, ECANCELED);
}

void Connection::OnHandshakeDone() {
  QUILLMERE_ASSERT_ON_STRAND();
  waiting_.store(Waiting::kNothing, std::memory_order_relaxed);
  if (CallHandle(server_.listener().on_hand_shake) == HR_ERROR) {
    Close(SO_RECEIVE, ECANCELED);
    return;
  }
  // HTTP starts now with auto-start on, or because StartHttp began this handshake; otherwise
  // the decrypted bytes go to OnReceive until StartHttp.
  Stage expected = Stage::kBeforeHttp;
  if (settings().http_auto_start) {
    stage_.compare_exchange_strong(expected, Stage::kHttp, std::memory_order_acq_rel);
  }
  if (stage_.load(std::memory_order_acquire) == Stage::kHttp) {
    last_progress_.store(SteadyNow(), std::memory_order_relaxed);
    waiting_.store(Waiting::kFirstRequest, std::memory_order_relaxed);
  }
  DoRead();
}

void Connection::RetryWhenReady(IoStatus want, En_HP_SocketOperation op,
                                void (Connection::*step)()) {
  QUILLMERE_ASSERT_ON_STRAND();
  transport_->AsyncWait(
      want == IoStatus::kWantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
      Serialized([self = shared_from_this(), op, step](const asio::error_code& ec) {
        if (self->closed_) return;
        if (ec) {
          self->Close(op, ec.value());
        } else {
          ((*self).*step)();
        }
      }));
}

int Connection::StartTlsHandshake() {
  if (!transport_->secure() || !send_queue_.open()) return EPERM;
  if (handshake_begun_.load()) return EALREADY;
  Post([self = shared_from_this()] { self->BeginHandshake(); });
  return 0;
}

// ------------------------------------------------------------------- sending, answering --

int Connection::Send(const WSABUF* buffers, int count) {
  return Queue(buffers, count, /*answers=*/false);
}

int Connection::SendResponse(ResponseHead head, const BYTE* body, int length) {
  if (length < 0 || (length > 0 && !body)) return EINVAL;
  // An answer to a request still being parsed (from inside a parse event): should the request
  // then fail, the engine's own answer is not sent as well.
  http_.AnswerBegins();
  thread_local std::string text;
  text.clear();
  head.keep_alive = http_.request().keep_alive();
  head.body_length = length;
  if (!AppendResponseHead(head, text)) return EINVAL;
  const WSABUF buffers[2] = {
      {static_cast<ULONG>(text.size()), text.data()},
      {static_cast<ULONG>(length), const_cast<char*>(reinterpret_cast<const char*>(body))}};
  const int result = Queue(buffers, length > 0 ? 2 : 1, /*answers=*/true);
  if (text.capacity() > kKeptHeadCapacity) std::string().swap(text);
  return result;
}

// ------------------------------------------------------------------------ other requests --

int Connection::StartHttp() {
  if (!send_queue_.open()) return EPERM;
  Stage expected = Stage::kBeforeHttp;
  if (!stage_.compare_exchange_strong(expected, Stage::kHttp, std::memory_order_acq_rel)) {
    return EALREADY;
  }
  if (transport_->secure()) {
    // HTTP runs once TLS does: the handshake's end fires OnHandShake.
    if (!handshake_begun_.load()) {
      Post([self = shared_from_this()] { self->BeginHandshake(); });
    }
    return 0;
  }
  last_progress_.store(SteadyNow(), std::memory_order_relaxed);
  waiting_.store(Waiting::kFirstRequest, std::memory_order_relaxed);
  if (CallHandle(server_.listener().on_hand_shake) == HR_ERROR && send_queue_.open()) {
    PostClose(SO_RECEIVE, ECANCELED);
  }
  return 0;
}

int Connection::PauseReceive(bool pause) {
  if (!send_queue_.open()) return EBADSLT;
  if (paused_.exchange(pause) && !pause) {
    Post([self = shared_from_this()] { self->DoRead(); });
  }
  return 0;
}

// -------------------------------------------------------------------------------- queries --

bool Connection::WaitsForPeer() const {
  return stage_.load(std::memory_order_acquire) == Stage::kHttp && http_.open() && !paused() &&
         !released_.load(std::memory_order_relaxed) && send_queue_.open();
}

bool Connection::RequestStalled(SteadyClock::time_point now) const {
  using std::chrono::milliseconds;
  const SteadyClock::duration since = now - last_progress_.load(std::memory_order_relaxed);
  const milliseconds request_timeout = settings().request_timeout;
  const bool request_limited = request_timeout > milliseconds::zero();
  switch (waiting_.load(std::memory_order_relaxed)) {
    case Waiting::kHandshake:
      return since >= (request_limited ? std::min(request_timeout, kHandshakeTimeout)
                                       : kHandshakeTimeout) &&
             send_queue_.open();
    case Waiting::kFirstRequest:
    case Waiting::kHead:
    case Waiting::kBody:
      return request_limited && since >= request_timeout && WaitsForPeer();
    case Waiting::kUpgraded: {
      const milliseconds idle_timeout = settings().upgraded_idle_timeout;
      return idle_timeout > milliseconds::zero() && since >= idle_timeout && !paused() &&
             send_queue_.open();
    }
    case Waiting::kNothing:
    case Waiting::kNextRequest:
      return false;
  }
  return false;
}

std::optional<SteadyClock::duration> Connection::IdleFor(SteadyClock::time_point now) const {
  // A request waiting for the application's answer is not the peer's delay.
  if (evicted_.load(std::memory_order_relaxed) || needs_room_.load(std::memory_order_relaxed) ||
      http_.awaiting_answer() || !send_queue_.open()) {
    return std::nullopt;
  }
  return now - last_progress_.load(std::memory_order_relaxed);
}

bool Connection::PendingBytes(int* out) const {
  size_t pending = 0;
  if (!send_queue_.Pending(&pending)) return false;
  *out = pending > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(pending);
  return true;
}

bool Connection::LocalEndpoint(asio::ip::tcp::endpoint* out) const {
  bool found = false;
  send_queue_.IfOpen([&] {
    asio::ip::tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(transport_->fd(), local.data(), &len) != 0) return;
    local.resize(len);
    *out = local;
    found = true;
  });
  return found;
}

std::chrono::milliseconds Connection::ConnectPeriod() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected_at_);
}

std::chrono::milliseconds Connection::SilencePeriod() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      SteadyNow() - last_receive_.load(std::memory_order_relaxed));
  return std::max(since, std::chrono::milliseconds::zero());
}

}  // namespace quillmere
