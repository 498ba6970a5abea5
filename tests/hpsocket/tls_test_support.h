// Test support for HTTPS: certificates made with the OpenSSL API into a temporary folder, and a
// blocking TLS client on loopback.
#ifndef QUILLMERE_TESTS_HPSOCKET_TLS_TEST_SUPPORT_H
#define QUILLMERE_TESTS_HPSOCKET_TLS_TEST_SUPPORT_H

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "hpsocket/HPSocket4C.h"
#include "tests/support/http_client.h"

namespace quillmere::testing {

/// PEM files made once per process: a CA, and certificates it signed for "a.test" (the default),
/// "b.test" (another context for SNI) and a client; the key of "a.test" also encrypted with the
/// password kKeyPassword.
struct TestCertificates {
  static constexpr const char* kKeyPassword = "secret";
  std::string ca_cert;
  std::string a_cert, a_key, a_key_encrypted;
  std::string b_cert, b_key;
  std::string client_cert, client_key;

  static const TestCertificates& Get();
};

/// How a TlsClient connects.
struct TlsClientOptions {
  const char* server_name = nullptr;  ///< SNI; none when null
  const char* cert = nullptr;         ///< client certificate and key, when given
  const char* key = nullptr;
  const char* tls12_ciphers = nullptr;  ///< when given: TLS 1.2 only, these suites
  std::string_view alpn = {};           ///< ALPN protocols in wire format, when given
};

/// A blocking TLS client whose reads give up after a timeout; its reads are named and framed as
/// those of the plain client (tests/support/http_client.h).
class TlsClient {
 public:
  explicit TlsClient(USHORT port, TlsClientOptions options = {});
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// Runs the handshake; false when the server refuses or closes.
  bool Handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// The common name of the certificate the server presented ("" before the handshake).
  std::string PeerCommonName() const;
  /// The session, after the handshake (for its cipher, ALPN and ticket).
  SSL* ssl() const { return ssl_; }
  bool Send(std::string_view bytes);
  /// One response (head and Content-Length body), "" on timeout or close before it is whole.
  std::string ReadRawResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// True when the server ends the connection within the timeout.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  void SetTimeout(std::chrono::milliseconds timeout);
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

}  // namespace quillmere::testing

#endif  // QUILLMERE_TESTS_HPSOCKET_TLS_TEST_SUPPORT_H
