#include "hpsocket/tls_contexts.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace quillmere {
namespace {

// Sessions resumed across connections must come from this server's own contexts.
constexpr unsigned char kSessionIdContext[] = "quillmere";

// TLS 1.2: forward-secret key exchange and AEAD ciphers only, strongest first for each key type
// of the certificate (no CBC, no RSA key exchange). TLS 1.3's suites are all of that kind.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kGroups[] = "X25519:prime256v1:secp384r1";

// ALPN: HTTP/1.1 is what the server speaks; a client that offers only other protocols gets no
// ALPN answer (and then speaks HTTP/1.1 or gives up).
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned int in_length, void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, kHttp11, sizeof kHttp11 - 1, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int TicketKeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string Reason(const char* what, const char* file, const asio::error_code& ec) {
  std::string text = what;
  if (file) {
    text += ' ';
    text += file;
  }
  text += ": ";
  text += ec ? ec.message() : "unknown reason";
  return text;
}

// OpenSSL's reason for the last failure of a call that reports none itself.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown reason";
}

// Whether a PEM key file holds an encrypted key (PKCS#8 or the older Proc-Type header).
bool IsEncryptedPem(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(8192, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(file.gcount()));
  return head.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         head.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

bool IsDirectory(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::unique_ptr<asio::ssl::context> TlsContexts::Build(const TlsContextFiles& files,
                                                       std::string& error) {
  ERR_clear_error();
  if (!files.cert_file || !*files.cert_file || !files.key_file || !*files.key_file) {
    error = "a certificate file and a key file are needed";
    return nullptr;
  }
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 or newer only, with the suites above in the server's order.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    error = "cannot set the TLS cipher suites: " + OpenSslReason();
    return nullptr;
  }
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(native, &SelectAlpn, nullptr);
  SSL_CTX_set_timeout(native, kSessionLifetimeS);
  context->set_options(asio::ssl::context::default_workarounds |
                       asio::ssl::context::no_compression);
  SSL_CTX_set_session_id_context(native, kSessionIdContext, sizeof kSessionIdContext - 1);
  // A peer that closes without close_notify has closed, not failed: what it sent before counts.
  SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes and a write buffer that moves between retries suit the send queue; idle
  // connections give their TLS buffers back.
  // Reading ahead takes a record's header and body, and the records after it, in one socket read.
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);

  asio::error_code ec;
  const std::string password = files.key_password ? files.key_password : "";
  context->set_password_callback(
      [password](std::size_t, asio::ssl::context::password_purpose) { return password; }, ec);
  if (context->use_certificate_chain_file(files.cert_file, ec); ec) {
    error = Reason("cannot load the certificate", files.cert_file, ec);
    return nullptr;
  }
  if (context->use_private_key_file(files.key_file, asio::ssl::context::pem, ec); ec) {
    error = Reason("cannot load the key", files.key_file, ec);
    // OpenSSL's first reason for a password that does not open the key differs between its
    // releases ("bad decrypt", "unsupported"); say what the user can act on.
    if (IsEncryptedPem(files.key_file)) {
      error += files.key_password && *files.key_password
                   ? " (the key is encrypted and the password does not open it)"
                   : " (the key is encrypted and no password was given)";
    }
    ERR_clear_error();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    error = std::string("the key ") + files.key_file + " does not match the certificate " +
            files.cert_file + ": " + OpenSslReason();
    return nullptr;
  }
  if (files.ca_file_or_path && *files.ca_file_or_path) {
    const char* ca = files.ca_file_or_path;
    if (IsDirectory(ca)) {
      context->add_verify_path(ca, ec);
    } else {
      context->load_verify_file(ca, ec);
      // Tell clients which authorities their certificate may come from.
      if (!ec) {
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca)) {
          SSL_CTX_set_client_CA_list(native, names);
        }
      }
    }
    if (ec) {
      error = Reason("cannot load the certificate authorities", ca, ec);
      return nullptr;
    }
  }
  SSL_CTX_set_verify(native, files.verify_mode, nullptr);
  ERR_clear_error();
  return context;
}

bool TlsContexts::Setup(const TlsContextFiles& files, HP_Fn_SNI_ServerNameCallback sni,
                        std::string& error) {
  contexts_.clear();
  sni_ = nullptr;
  std::unique_ptr<asio::ssl::context> context = Build(files, error);
  if (!context) return false;
  if (!ticket_keys_) ticket_keys_ = std::make_unique<TicketKeys>();
  TicketKeys::Install(context->native_handle(), ticket_keys_.get());
  sni_ = sni;
  if (sni_) {
    SSL_CTX_set_tlsext_servername_callback(context->native_handle(), &OnServerName);
    SSL_CTX_set_tlsext_servername_arg(context->native_handle(), this);
  }
  contexts_.push_back(std::move(context));
  return true;
}

int TlsContexts::Add(const TlsContextFiles& files, std::string& error) {
  if (contexts_.empty()) {
    error = "no default context: set one up first";
    return -1;
  }
  std::unique_ptr<asio::ssl::context> context = Build(files, error);
  if (!context) return -1;
  TicketKeys::Install(context->native_handle(), ticket_keys_.get());
  contexts_.push_back(std::move(context));
  return static_cast<int>(contexts_.size() - 1);
}

SslPtr TlsContexts::NewSession() const {
  if (contexts_.empty()) return nullptr;
  SslPtr ssl(SSL_new(contexts_.front()->native_handle()));
  if (ssl) SSL_set_accept_state(ssl.get());
  return ssl;
}

// Network thread, inside a handshake: the application picks the context for the name asked for.
int TlsContexts::OnServerName(SSL* ssl, int* alert, void* arg) {
  const auto* self = static_cast<const TlsContexts*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const int index = self->sni_(name ? name : "");
  if (index < 0 || static_cast<size_t>(index) >= self->contexts_.size()) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (index > 0) {
    SSL_CTX* chosen = self->contexts_[static_cast<size_t>(index)]->native_handle();
    SSL_set_SSL_CTX(ssl, chosen);
    // The session took its verify mode from the default context when it was made.
    SSL_set_verify(ssl, SSL_CTX_get_verify_mode(chosen), nullptr);
  }
  return SSL_TLSEXT_ERR_OK;
}

// ---------------------------------------------------------------------------- ticket keys --

void TicketKeys::Install(SSL_CTX* context, TicketKeys* keys) {
  SSL_CTX_set_ex_data(context, TicketKeysIndex(), keys);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, &TicketKeys::Callback);
}

bool TicketKeys::Rotate(int64_t now_s) {
  if (has_current_ && now_s - current_.made_s < kTicketKeyLifetimeS) return true;
  Key next;
  if (RAND_bytes(next.name, sizeof next.name) != 1 || RAND_bytes(next.aes, sizeof next.aes) != 1 ||
      RAND_bytes(next.hmac, sizeof next.hmac) != 1) {
    return false;
  }
  next.made_s = now_s;
  // The key replaced opens its tickets for one lifetime more, counted from when it was due.
  previous_ = current_;
  has_previous_ = has_current_ && now_s - current_.made_s < 2 * kTicketKeyLifetimeS;
  current_ = next;
  has_current_ = true;
  return true;
}

namespace {

bool UseKey(EVP_MAC_CTX* mac, unsigned char* hmac_key, size_t size) {
  static char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, hmac_key, size),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

}  // namespace

int TicketKeys::Encrypt(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int64_t now_s) {
  std::lock_guard lock(mutex_);
  if (!Rotate(now_s)) return -1;
  const EVP_CIPHER* aes = EVP_aes_256_cbc();
  if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) != 1) return -1;
  std::memcpy(name, current_.name, sizeof current_.name);
  if (EVP_EncryptInit_ex(cipher, aes, nullptr, current_.aes, iv) != 1 ||
      !UseKey(mac, current_.hmac, sizeof current_.hmac)) {
    return -1;
  }
  return 1;
}

int TicketKeys::Decrypt(const unsigned char* name, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int64_t now_s) {
  std::lock_guard lock(mutex_);
  if (!Rotate(now_s)) return 0;
  Key* key = nullptr;
  if (has_current_ && std::memcmp(name, current_.name, sizeof current_.name) == 0) {
    key = &current_;
  } else if (has_previous_ && std::memcmp(name, previous_.name, sizeof previous_.name) == 0) {
    key = &previous_;
  }
  if (!key) return 0;  // unknown or expired: a full handshake
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes, iv) != 1 ||
      !UseKey(mac, key->hmac, sizeof key->hmac)) {
    return -1;
  }
  return key == &previous_ ? 2 : 1;  // 2: the client gets a ticket under the current key
}

// Network threads, inside handshakes.
int TicketKeys::Callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int encrypt) {
  auto* keys =
      static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TicketKeysIndex()));
  if (!keys) return encrypt ? -1 : 0;
  const int64_t now_s = SteadySeconds();
  return encrypt ? keys->Encrypt(name, iv, cipher, mac, now_s)
                 : keys->Decrypt(name, iv, cipher, mac, now_s);
}

}  // namespace quillmere
