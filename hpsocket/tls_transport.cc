#include "hpsocket/tls_transport.h"

#include <errno.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace quillmere {
namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the peer has gone;
// this one sends with MSG_NOSIGNAL, so a library never changes the process's signals. Its data
// is the transport's BioState, where reads also note whether they emptied the socket.
TlsTransport::BioState& StateOf(BIO* bio) {
  return *static_cast<TlsTransport::BioState*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, int length) {
  const ssize_t n =
      ::send(StateOf(bio).fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* buffer, int length) {
  TlsTransport::BioState& state = StateOf(bio);
  const ssize_t n = ::recv(state.fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
  // A read that got less than it asked for has emptied the socket for now.
  state.drained = n < length;
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmere socket");
    BIO_meth_set_write(m, &BioWrite);
    BIO_meth_set_read(m, &BioRead);
    BIO_meth_set_ctrl(m, &BioControl);
    BIO_meth_set_create(m, &BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsTransport::TlsTransport(TcpSocket socket, SslPtr ssl)
    : Transport(std::move(socket)), ssl_(std::move(ssl)) {
  if (BIO* bio = BIO_new(SocketMethod())) {
    bio_state_.fd = fd();
    BIO_set_data(bio, &bio_state_);
    SSL_set_bio(ssl_.get(), bio, bio);  // the session owns it
  } else {
    broken_ = true;  // every step then fails
  }
}

IoResult TlsTransport::Failed(int ret) {
  const int reason = SSL_get_error(ssl_.get(), ret);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      return {0, IoStatus::kWantRead, 0};
    case SSL_ERROR_WANT_WRITE:
      return {0, IoStatus::kWantWrite, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {0, IoStatus::kEof, 0};  // the peer's close_notify
    case SSL_ERROR_SYSCALL: {
      // The socket failed (errno was cleared before the call, so a value is this call's).
      const int error = errno;
      ERR_clear_error();
      broken_ = true;
      return {0, IoStatus::kError, error != 0 ? error : EPIPE};
    }
    default:
      // A protocol failure: a bad handshake, a certificate refused, garbage instead of TLS.
      ERR_clear_error();
      broken_ = true;
      return {0, IoStatus::kError, EPROTO};
  }
}

IoResult TlsTransport::Handshake() {
  std::lock_guard lock(ssl_mutex_);
  if (broken_) return {0, IoStatus::kError, ENOMEM};
  if (!first_byte_seen_) {
    char first = 0;
    const ssize_t n = ::recv(fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return {0, IoStatus::kWantRead, 0};
    }
    first_byte_seen_ = true;  // an end or an error is OpenSSL's to report
    if (n == 1 && first >= 'A' && first <= 'Z') {
      broken_ = true;
      return {0, IoStatus::kError, kPlainHttpOnTlsError};
    }
  }
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_do_handshake(ssl_.get());
  if (ret == 1) {
    handshake_done_ = true;
    return {0, IoStatus::kOk, 0};
  }
  IoResult r = Failed(ret);
  // An end of the stream in the middle of a handshake is a failed handshake.
  if (r.status == IoStatus::kEof) r = {0, IoStatus::kError, ECONNRESET};
  return r;
}

IoResult TlsTransport::Read(char* buffer, size_t size) {
  std::lock_guard lock(ssl_mutex_);
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  bio_state_.drained = false;
  const int ret = SSL_read_ex(ssl_.get(), buffer, size, &n);
  if (ret == 1) {
    // OpenSSL reads ahead, so one socket read often brings several records. When that read
    // emptied the socket and OpenSSL holds nothing more, there is no need to ask again before
    // the next readiness (the wait is armed before reading).
    const bool drained = bio_state_.drained && !SSL_has_pending(ssl_.get());
    return {n, drained ? IoStatus::kDrained : IoStatus::kOk, 0};
  }
  return Failed(ret);
}

IoResult TlsTransport::Write(const char* data, size_t size) {
  std::lock_guard lock(ssl_mutex_);
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  const int ret = SSL_write_ex(ssl_.get(), data, size, &n);
  if (ret == 1) return {n, IoStatus::kOk, 0};
  IoResult r = Failed(ret);
  if (r.status == IoStatus::kEof) r = {0, IoStatus::kError, EPIPE};
  return r;
}

bool TlsTransport::WriteDirect(const iovec* iov, int count, size_t* written) {
  *written = 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  // Small answers only, and only when the session is free: the strand may be reading with it.
  // The rest goes to the strand's writer as before.
  if (total > kMaxDirectBytes || !ssl_mutex_.try_lock()) return false;
  std::lock_guard lock(ssl_mutex_, std::adopt_lock);
  if (!handshake_done_ || broken_) return false;
  // One record for head and body together: gathered into the thread's own buffer (OpenSSL may
  // be handed other memory holding the same bytes when it asks for the write again).
  thread_local std::string gathered;
  gathered.clear();
  for (int i = 0; i < count; ++i) {
    gathered.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (SSL_write_ex(ssl_.get(), gathered.data(), gathered.size(), &n) == 1) {
    *written = n;
  } else {
    // Nothing written: would block (what is left of a record waits inside OpenSSL for the
    // writer's next call with the same bytes), or failed (the writer meets it again).
    ERR_clear_error();
  }
  return true;
}

void TlsTransport::ShutdownWrite() {
  std::lock_guard lock(ssl_mutex_);
  if (handshake_done_ && !broken_ && !notify_sent_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // queues close_notify; does not wait for the peer's
    ERR_clear_error();
    notify_sent_ = true;
  }
  Transport::ShutdownWrite();
}

void TlsTransport::Close() {
  std::lock_guard lock(ssl_mutex_);
  if (handshake_done_ && !broken_ && !notify_sent_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    notify_sent_ = true;
  }
  Transport::Close();
}

}  // namespace quillmere
