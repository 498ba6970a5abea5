// The TLS contexts of an HTTPS server: the default one (index 0) and those added for SNI, built
// from PEM files through asio::ssl, and the server-name callback that picks among them.
//
// Every context offers TLS 1.2 and 1.3 only; in TLS 1.2 only forward-secret AEAD suites (ECDHE
// with AES-GCM or ChaCha20-Poly1305), in the server's order; ALPN "http/1.1" when the client
// offers it; sessions resumable for an hour, their tickets under keys that change every hour.
//
// Threads: built and dropped by the application while the server is stopped; while it runs,
// network threads only read them (NewSession, and the SNI callback inside a handshake).
#ifndef QUILLMERE_HPSOCKET_TLS_CONTEXTS_H
#define QUILLMERE_HPSOCKET_TLS_CONTEXTS_H

#include <openssl/ssl.h>
#include <asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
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

/// The keys that encrypt an HTTPS server's session tickets: made at random, the current one
/// replaced every kTicketKeyLifetime, the one before kept that long again to open the tickets it
/// made (whose sessions expire after kSessionLifetime anyway). Threads: any (own lock).
class TicketKeys {
 public:
  /// OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb) for the contexts whose
  /// ex-data slot holds the keys.
  static int Callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int encrypt);
  /// Makes `context` use `keys`.
  static void Install(SSL_CTX* context, TicketKeys* keys);

  /// The callback's two halves at `now_s` (steady clock, seconds). Encrypt: sets up a new
  /// ticket under the current key (made anew when it is due), 1, or -1 on failure. Decrypt: sets
  /// up the ticket's key, 1 for the current one, 2 for the one before (the client then gets a
  /// new ticket), 0 for a key not known (any more): a full handshake.
  int Encrypt(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
              int64_t now_s);
  int Decrypt(const unsigned char* name, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
              EVP_MAC_CTX* mac, int64_t now_s);

 private:
  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    int64_t made_s = 0;
  };
  bool Rotate(int64_t now_s);

  std::mutex mutex_;
  Key current_;
  Key previous_;
  bool has_current_ = false;
  bool has_previous_ = false;
};

/// How long a TLS session may be resumed, and how long a ticket key makes tickets.
inline constexpr long kSessionLifetimeS = 3600;
inline constexpr int64_t kTicketKeyLifetimeS = 3600;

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
  std::unique_ptr<TicketKeys> ticket_keys_;  // shared by the contexts
  HP_Fn_SNI_ServerNameCallback sni_ = nullptr;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_TLS_CONTEXTS_H
