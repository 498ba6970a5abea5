#include "hpsocket/transport.h"

#include <errno.h>
#include <sys/socket.h>

namespace quillmere {

Transport::Transport(TcpSocket socket) : socket_(std::move(socket)), fd_(socket_.native_handle()) {}

Transport::~Transport() = default;

IoResult Transport::FromErrno(int error, IoStatus would_block) {
  if (error == EAGAIN || error == EWOULDBLOCK) return {0, would_block, 0};
  return {0, IoStatus::kError, error};
}

IoResult Transport::Handshake() {
  return {0, IoStatus::kOk, 0};
}

IoResult Transport::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      // A short read means the socket is empty: the reader need not ask again before the next
      // readiness (the reactor is edge-triggered and its wait is armed before reading).
      return {static_cast<size_t>(n),
              static_cast<size_t>(n) < size ? IoStatus::kDrained : IoStatus::kOk, 0};
    }
    if (n == 0) return {0, IoStatus::kEof, 0};
    if (errno != EINTR) return FromErrno(errno, IoStatus::kWantRead);
  }
}

IoResult Transport::Write(const char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), IoStatus::kOk, 0};
    if (n == 0) return {0, IoStatus::kError, EPIPE};
    if (errno != EINTR) return FromErrno(errno, IoStatus::kWantWrite);
  }
}

bool Transport::WriteDirect(const iovec* iov, int count, size_t* written) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = static_cast<size_t>(count);
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // EAGAIN or an error: nothing written; the strand's writer meets an error again and closes.
  *written = n > 0 ? static_cast<size_t>(n) : 0;
  return true;
}

void Transport::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void Transport::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace quillmere
