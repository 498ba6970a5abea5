// The ends of a connection: Release and Disconnect from any thread, and on the strand the close
// that waits for the send queue to drain, the shut write side and the close itself.
#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "hpsocket/connection.h"
#include "hpsocket/connection_calls.h"

namespace quillmere {

int Connection::Disconnect(bool force) {
  if (!send_queue_.open()) return EBADSLT;
  if (force) {
    PostClose(SO_CLOSE, 0);
  } else {
    Post([self = shared_from_this()] { self->ShutdownWrite(); });
  }
  return 0;
}

int Connection::WaitPending(size_t at_most, std::optional<std::chrono::milliseconds> max_wait) {
  // The writer runs on a network thread; one waiting here could be the one it needs.
  if (InNetworkThread()) return EPERM;
  send_queue_.AddWaiter(+1);
  const int result = server_.WaitSendProgress(max_wait, [&] {
    size_t pending = 0;
    if (!send_queue_.Pending(&pending) || !send_queue_.open()) return EBADSLT;
    return pending <= at_most ? 0 : -1;
  });
  send_queue_.AddWaiter(-1);
  return result;
}

int Connection::Release() {
  if (!send_queue_.open()) return EBADSLT;
  if (stage_.load(std::memory_order_acquire) == Stage::kBeforeHttp) return EPERM;
  if (released_.exchange(true)) return EALREADY;
  Post([self = shared_from_this()] { self->CloseAfterDrain(SO_CLOSE, 0); });
  return 0;
}

void Connection::PostTimeout() {
  Post([self = shared_from_this()] {
    // Looked at again on the strand: the request may have moved on since the sweep saw it.
    if (!self->closed_ && !self->closing_ && self->RequestStalled(SteadyNow())) {
      self->Close(SO_RECEIVE, ETIMEDOUT);
    }
  });
}

bool Connection::Evict() {
  if (evicted_.exchange(true)) return false;
  PostClose(SO_CLOSE, 0);
  return true;
}

void Connection::PostClose(En_HP_SocketOperation op, int error) {
  Post([self = shared_from_this(), op, error] { self->Close(op, error); });
}

void Connection::ShutdownWrite() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (closed_) return;
  write_shut_ = true;
  send_queue_.ShutWrite([this] { transport_->ShutdownWrite(); });
  if (send_queue_.HasWaiters()) server_.NotifySendProgress();  // the queue was dropped
  if (read_eof_) Close(SO_CLOSE, 0);
}

void Connection::CloseAfterDrain(En_HP_SocketOperation op, int error) {
  QUILLMERE_ASSERT_ON_STRAND();
  if (closed_ || closing_) return;
  closing_ = true;
  close_op_ = op;
  close_error_ = error;
  if (!send_queue_.writing()) {
    Close(op, error);  // nothing queued: close now
    return;
  }
  // The writer closes once it has drained the queue; a queue that does not drain within the
  // release delay (a client that stopped reading) is dropped.
  close_timer_ = std::make_unique<asio::steady_timer>(server_.io(), settings().release_delay);
  close_timer_->async_wait(Serialized([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->Close(self->close_op_, self->close_error_);
  }));
}

namespace {

// Bytes the system still holds for sending on `fd` (sent or not, not yet acknowledged).
int UnacknowledgedBytes(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// The longest a connection lingers after its close, whatever progress it makes.
constexpr std::chrono::seconds kMaxLinger{60};

}  // namespace

void Connection::Linger() {
  QUILLMERE_ASSERT_ON_STRAND();
  lingering_ = true;
  if (!write_shut_) transport_->ShutdownWrite();
  server_.Lingering(shared_from_this());
  linger_started_ = SteadyNow();
  linger_unacknowledged_ = UnacknowledgedBytes(transport_->fd());
  close_timer_ = std::make_unique<asio::steady_timer>(server_.io());
  ArmLingerTimer();
  LingerRead();
}

void Connection::ArmLingerTimer() {
  close_timer_->expires_after(settings().release_delay);
  close_timer_->async_wait(Serialized([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->LingerTick();
  }));
}

// Lingering goes on while it makes progress: the peer still sends, or still takes our bytes.
void Connection::LingerTick() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (!lingering()) return;
  const int unacknowledged = UnacknowledgedBytes(transport_->fd());
  const bool progress = linger_read_ || unacknowledged < linger_unacknowledged_;
  linger_read_ = false;
  linger_unacknowledged_ = unacknowledged;
  if (!progress || SteadyNow() - linger_started_ >= kMaxLinger) {
    EndLinger();
    return;
  }
  ArmLingerTimer();
}

void Connection::LingerRead() {
  QUILLMERE_ASSERT_ON_STRAND();
  constexpr size_t kChunk = 4096;
  char* buffer = ThreadReadBuffer(kChunk);
  for (int i = 0; i < 16 && lingering(); ++i) {
    const ssize_t n = ::recv(transport_->fd(), buffer, kChunk, MSG_DONTWAIT);
    if (n > 0) {
      linger_read_ = true;  // dropped
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      transport_->AsyncWait(asio::socket_base::wait_read,
                            Serialized([self = shared_from_this()](const asio::error_code& ec) {
                              if (ec) {
                                self->EndLinger();
                              } else {
                                self->LingerRead();
                              }
                            }));
      return;
    }
    EndLinger();  // the peer closed, or the connection failed
    return;
  }
  if (lingering()) Post([self = shared_from_this()] { self->LingerRead(); });
}

void Connection::EndLinger() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (!lingering()) return;
  lingering_ = false;
  if (close_timer_) close_timer_->cancel();
  transport_->Close();
  server_.DoneLingering(id_);
}

void Connection::StopLingering() {
  Post([self = shared_from_this()] { self->EndLinger(); });
}

void Connection::Close(En_HP_SocketOperation op, int error) {
  QUILLMERE_ASSERT_ON_STRAND();
  if (closed_) return;
  closed_ = true;
  // After this no thread queues or writes directly any more, so the socket may go.
  send_queue_.Close();
  if (send_queue_.HasWaiters()) server_.NotifySendProgress();  // they wait in vain now
  const bool unanswered = http_.awaiting_answer();
  if (close_timer_) close_timer_->cancel();
  http_.DropHeldInput();
  // A close with input still unread makes the system reset the connection, and a reset throws
  // away what the peer has not read yet: the answers we just sent. So an orderly close (a
  // release, a disconnect, a parse error) whose peer may still be sending first shuts our side
  // and reads and drops what comes, until the peer closes or the release delay has passed.
  const bool orderly = (op == SO_CLOSE && error == 0) || (op == SO_RECEIVE && error == ECANCELED);
  if (orderly && !read_eof_ && server_.state() == SS_STARTED) {
    Linger();
  } else {
    transport_->Close();
  }
  if (notify_close_) {
    CallHandle(server_.listener().on_close, op, error);
  }
  // A request that still waits for its answer stays readable: a worker may be about to read
  // it. Its texts are all it keeps.
  server_.Remove(id_, unanswered ? shared_from_this() : nullptr,
                 unanswered ? sizeof(*this) + http_.request().TextBytes() : 0);
}

}  // namespace quillmere
