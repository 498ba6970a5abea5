// TLS under a connection: OpenSSL working directly on the non-blocking socket, so reads and
// writes keep the plain transport's readiness model (a wait is armed, then the stream is read
// until it would block) and an idle connection holds no buffer of its own.
//
// Threads: the connection's strand, except WriteDirect, which an answering thread calls under the
// send queue's lock; the session is used under ssl_mutex_ by whichever thread holds it, one at a
// time, as OpenSSL requires.
#ifndef QUILLMERE_HPSOCKET_TLS_TRANSPORT_H
#define QUILLMERE_HPSOCKET_TLS_TRANSPORT_H

#include <mutex>

#include "hpsocket/tls_contexts.h"
#include "hpsocket/transport.h"

namespace quillmere {

class TlsTransport final : public Transport {
 public:
  /// What the session's socket BIO works with: the descriptor, and whether its last read
  /// emptied the socket.
  struct BioState {
    int fd = -1;
    bool drained = false;
  };

  /// `ssl` is a new server-side session (TlsContexts::NewSession).
  TlsTransport(TcpSocket socket, SslPtr ssl);

  bool secure() const override { return true; }
  /// One step of the handshake: kOk once it has finished. A peer whose first byte is an ASCII
  /// capital letter speaks plain HTTP, not TLS (whose first record is a handshake, 0x16): kError
  /// with kPlainHttpOnTlsError, nothing read.
  IoResult Handshake() override;
  IoResult Read(char* buffer, size_t size) override;
  IoResult Write(const char* data, size_t size) override;
  /// Writes a small answer (up to kMaxDirectBytes) at once when the session is not in use on
  /// the strand; false otherwise, and the strand's writer sends it.
  bool WriteDirect(const iovec* iov, int count, size_t* written) override;
  static constexpr size_t kMaxDirectBytes = 16 * 1024;  // one TLS record
  /// Sends close_notify (when the stream is still sound), then shuts the socket's write side.
  void ShutdownWrite() override;
  /// Sends close_notify when it can, without waiting for the peer's, then closes.
  void Close() override;

 private:
  // The result of an OpenSSL call that moved nothing.
  IoResult Failed(int ret);

  std::mutex ssl_mutex_;  // guards the session and the fields below
  BioState bio_state_;    // before ssl_: the session's BIO points at it until the session goes
  SslPtr ssl_;
  bool handshake_done_ = false;
  bool first_byte_seen_ = false;
  bool broken_ = false;       // a fatal error: no close_notify any more
  bool notify_sent_ = false;  // close_notify went out
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_TLS_TRANSPORT_H
