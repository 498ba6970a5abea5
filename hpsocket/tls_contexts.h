// The TLS contexts of an HTTPS server: the default one (index 0) and those added for SNI, built
// from PEM files through asio::ssl, and the server-name callback that picks among them.
//
// Threads: built and dropped by the application while the server is stopped; while it runs,
// network threads only read them (NewSession, and the SNI callback inside a handshake).
#ifndef QUILLMERE_HPSOCKET_TLS_CONTEXTS_H
#define QUILLMERE_HPSOCKET_TLS_CONTEXTS_H

#include <openssl/ssl.h>
#include <asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "hpsocket/HPSocket4C.h"

namespace quillmere {

/// What a context is built from; texts may be null (and the password "" as well).
struct TlsContextFiles {
  int verify_mode = SSL_VM_NONE;
  const char* cert_file = nullptr;
  const char* key_file = nullptr;
  const char* key_password = nullptr;
  const char* ca_file_or_path = nullptr;
};

/// An owned SSL object.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

class TlsContexts {
 public:
  /// Builds the default context and keeps `sni` (may be null). False with `error` saying why
  /// (the file and OpenSSL's reason): a file that cannot be read, a key that does not match the
  /// certificate, a wrong password.
  bool Setup(const TlsContextFiles& files, HP_Fn_SNI_ServerNameCallback sni, std::string& error);
  /// Adds a context for SNI; its index (1, 2, ...), or -1 with `error` (also before Setup).
  int Add(const TlsContextFiles& files, std::string& error);
  /// True once Setup has succeeded.
  bool ready() const { return !contexts_.empty(); }

  /// A new server-side session on the default context; null when OpenSSL cannot make one.
  SslPtr NewSession() const;

 private:
  static std::unique_ptr<asio::ssl::context> Build(const TlsContextFiles& files,
                                                   std::string& error);
  static int OnServerName(SSL* ssl, int* alert, void* self);

  std::vector<std::unique_ptr<asio::ssl::context>> contexts_;
  HP_Fn_SNI_ServerNameCallback sni_ = nullptr;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_TLS_CONTEXTS_H
