/*
 * Creates a throwaway CA with P-256 keys and three leaf certificates (a.test, b.test, client.test)
 * in a temporary directory, once per test program, and provides TlsClient, a blocking OpenSSL
 * client over a loopback TCP socket. TestCertificates::Get builds the files lazily through Make,
 * and an exit hook deletes the directory. A TlsClient connects in its constructor, and Handshake
 * must succeed before Send, ReadRawResponse or WaitForClose are used. Each blocking call first
 * sets a receive timeout on the socket, so a silent server makes reads fail instead of hanging.
 */
#include "tests/hpsocket/tls_test_support.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quillmere::testing {
namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every exit path, including a
// throw.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() {
  return Key(EVP_EC_gen("P-256"));
}

// A certificate for `name` with `key`, signed by `issuer` (self-signed when null).
Cert NewCert(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  // The value 2 means X.509 v3, which is needed for the extensions added below.
  X509_set_version(cert.get(), 2);
  // Static, so every certificate made in this process gets a distinct serial.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour in the past, which tolerates small clock differences, to one year ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The issuer, or the certificate itself when self-signed, is given as the issuing certificate
  // for the extensions.
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Only the CA gets a critical CA:TRUE, so ca.pem can verify the leaves while the leaves cannot
  // issue certificates.
  const std::string constraints = ca ? "critical,CA:TRUE" : "CA:FALSE";
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, constraints.c_str())) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!ca) {
    // Leaves also carry their name as a DNS subject alternative name, matching the common name.
    const std::string san = std::string("DNS:") + name;
    if (X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // Signed by the issuer's key, or by the certificate's own key when it is self-signed.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void WritePem(const std::string& path, EVP_PKEY* key, const char* password = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (password) {
    // Encrypted with AES-128-CBC under the password; the wrong-password and no-password cases read
    // this file.
    PEM_write_PrivateKey(f, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                         const_cast<char*>(password));
  } else {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  std::fclose(f);
}

TestCertificates Make() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/quillmere-tls-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) throw std::runtime_error("mkdtemp");
  const std::string base = std::string(dir) + "/";
  TestCertificates c;
  Key ca_key = NewKey();
  Cert ca = NewCert("Quillmere Test CA", ca_key.get(), nullptr, nullptr, /*ca=*/true);
  c.ca_cert = base + "ca.pem";
  WritePem(c.ca_cert, ca.get());

  const auto issue = [&](const char* name, std::string& cert_path, std::string& key_path,
                         std::string* encrypted_path) {
    Key key = NewKey();
    Cert cert = NewCert(name, key.get(), ca.get(), ca_key.get(), /*ca=*/false);
    cert_path = base + name + ".pem";
    key_path = base + name + ".key";
    WritePem(cert_path, cert.get());
    WritePem(key_path, key.get());
    if (encrypted_path) {
      *encrypted_path = base + name + ".encrypted.key";
      WritePem(*encrypted_path, key.get(), TestCertificates::kKeyPassword);
    }
  };
  issue("a.test", c.a_cert, c.a_key, &c.a_key_encrypted);
  issue("b.test", c.b_cert, c.b_key, nullptr);
  issue("client.test", c.client_cert, c.client_key, nullptr);
  // Removed when the test program ends.
  static const std::string to_remove = dir;
  std::atexit([] { std::filesystem::remove_all(to_remove); });
  return c;
}

}  // namespace

const TestCertificates& TestCertificates::Get() {
  // A function-local static: Make runs once, and concurrent first calls wait for it.
  static const TestCertificates certificates = Make();
  return certificates;
}

TlsClient::TlsClient(USHORT port, TlsClientOptions options) {
  fd_ = test_support::ConnectTcp(port);
  // On a failed connect, context_ and ssl_ stay null; Handshake and Send then return false.
  if (fd_ < 0) return;
  context_ = SSL_CTX_new(TLS_client_method());
  // No verification: any server certificate is accepted, so tests check the name with
  // PeerCommonName.
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  if (options.cert) {
    SSL_CTX_use_certificate_chain_file(context_, options.cert);
    SSL_CTX_use_PrivateKey_file(context_, options.key, SSL_FILETYPE_PEM);
  }
  if (options.tls12_ciphers) {
    // The cipher list only governs TLS 1.2 and below, so the version is capped to make the list
    // decide the suite.
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context_, options.tls12_ciphers);
  }
  if (!options.alpn.empty()) {
    SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                            static_cast<unsigned>(options.alpn.size()));
  }
  ssl_ = SSL_new(context_);
  // Without a name no SNI is sent, which is how the tests reach the default context.
  if (options.server_name) SSL_set_tlsext_host_name(ssl_, options.server_name);
  SSL_set_fd(ssl_, fd_);
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

void TlsClient::SetTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // For example, 1500ms gives 1 second and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool TlsClient::Handshake(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  SetTimeout(timeout);
  if (SSL_connect(ssl_) != 1) return false;
  // TLS 1.3 sends its verdict on a client certificate after the client's Finished: a refused
  // client learns it at its first read. Peek, so a refusal counts as a failed handshake.
  SetTimeout(std::chrono::milliseconds(200));
  char byte;
  size_t n = 0;
  const int ret = SSL_peek_ex(ssl_, &byte, 1, &n);
  const int error = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
  ERR_clear_error();
  // Success means a byte arrived, or the short wait simply timed out; an alert or a close after
  // the handshake makes it fail.
  return ret == 1 || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
         error == SSL_ERROR_WANT_READ;
}

std::string TlsClient::PeerCommonName() const {
  // get1 returns a reference the caller owns, hence the X509_free below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return "";
  char name[256] = {};
  // Names longer than the 256-byte buffer are cut short.
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  X509_free(cert);
  return name;
}

bool TlsClient::Send(std::string_view bytes) {
  size_t written = 0;
  return fd_ >= 0 && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 &&
         written == bytes.size();
}

std::string TlsClient::ReadRawResponse(std::chrono::milliseconds timeout) {
  SetTimeout(timeout);
  std::optional<std::size_t> size;
  // Reads until buffer_ holds one whole response; bytes past it stay in buffer_ for the next call.
  while (!(size = test_support::WholeResponseSize(buffer_))) {
    char chunk[4096];
    size_t n = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) != 1) {
      ERR_clear_error();
      // A failed or timed-out read returns an empty string and keeps the partial bytes in buffer_.
      return "";
    }
    buffer_.append(chunk, n);
  }
  std::string response = buffer_.substr(0, *size);
  buffer_.erase(0, *size);
  return response;
}

bool TlsClient::WaitForClose(std::chrono::milliseconds timeout) {
  SetTimeout(timeout);
  for (;;) {
    char chunk[4096];
    size_t n = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1) continue;
    const int error = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    // Returns true for close_notify, for a socket error other than a timeout, or for a protocol
    // error; a timeout returns false.
    if (error == SSL_ERROR_ZERO_RETURN) return true;
    if (error == SSL_ERROR_SYSCALL) return errno != EAGAIN && errno != EWOULDBLOCK;
    return error == SSL_ERROR_SSL;
  }
}

}  // namespace quillmere::testing
