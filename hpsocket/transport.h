// The byte stream under a connection: an accepted TCP socket, read and written without blocking.
// A TLS transport encrypts and decrypts behind the same calls, so the rest of the connection
// does not know whether TLS is there.
//
// Threads: a connection's transport is used on that connection's strand, except WriteDirect,
// which the send queue calls from any thread under its lock while the connection is open.
#ifndef QUILLMERE_HPSOCKET_TRANSPORT_H
#define QUILLMERE_HPSOCKET_TRANSPORT_H

#include <errno.h>
#include <sys/uio.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quillmere {

/// An accepted socket. Bound to the io_context's own executor rather than a polymorphic one, so
/// each socket and each of its pending operations is smaller.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

/// How a read, write or handshake step ended.
enum class IoStatus : uint8_t {
  kOk,         ///< `bytes` moved (or the handshake finished); more may be possible at once.
  kDrained,    ///< `bytes` moved and the socket has nothing more for now.
  kWantRead,   ///< Nothing moved: try again once the socket is readable.
  kWantWrite,  ///< Nothing moved: try again once the socket is writable.
  kEof,        ///< The peer closed its side cleanly (reads only).
  kError,      ///< The stream failed; `error` holds the errno.
};

/// The error of a TLS handshake whose peer speaks plain HTTP instead (TlsTransport).
inline constexpr int kPlainHttpOnTlsError = EPROTONOSUPPORT;

struct IoResult {
  size_t bytes = 0;
  IoStatus status = IoStatus::kOk;
  int error = 0;
};

/// A plain TCP transport. Subclasses (TLS) override the virtual steps.
class Transport {
 public:
  explicit Transport(TcpSocket socket);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// The socket's descriptor (stays the number it had after Close). Any thread.
  int fd() const { return fd_; }
  /// True for a TLS transport. Any thread.
  virtual bool secure() const { return false; }

  /// Strand: one step of the transport's own opening (the TLS handshake). Plain: kOk at once.
  virtual IoResult Handshake();
  /// Strand: reads up to `size` bytes into `buffer`.
  virtual IoResult Read(char* buffer, size_t size);
  /// Strand: writes up to `size` bytes of `data`.
  virtual IoResult Write(const char* data, size_t size);
  /// Any thread, under the send queue's lock while the connection is open: writes what the
  /// socket takes of `iov` at once and sets `*written`. False when this transport writes only
  /// from its strand (TLS); then nothing was written.
  virtual bool WriteDirect(const iovec* iov, int count, size_t* written);
  /// Strand: ends the write side (TLS sends its close_notify first). Reading goes on.
  virtual void ShutdownWrite();
  /// Strand: closes the socket; pending waits complete with operation_aborted.
  virtual void Close();

  /// Strand: calls `handler(error_code)` once the socket is ready for `what`.
  template <typename Handler>
  void AsyncWait(asio::socket_base::wait_type what, Handler&& handler) {
    socket_.async_wait(what, std::forward<Handler>(handler));
  }

 protected:
  /// A result from a failed system call's errno: kWantRead/kWantWrite for EAGAIN, else kError.
  static IoResult FromErrno(int error, IoStatus would_block);

 private:
  TcpSocket socket_;
  const int fd_;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_TRANSPORT_H
