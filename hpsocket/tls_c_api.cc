// The C interface of HTTPS servers: creation and the HP_SSLServer_* functions. Every other
// function takes an HTTPS server's handle as it takes a plain one's.
#include <errno.h>

#include "hpsocket/c_api_support.h"
#include "hpsocket/tls_contexts.h"

namespace c_api = quillmere::c_api;
using quillmere::HttpServer;
using quillmere::TlsContextFiles;

namespace {

TlsContextFiles Files(int verify_mode, LPCTSTR cert, LPCTSTR key, LPCTSTR password, LPCTSTR ca) {
  return TlsContextFiles{verify_mode, cert, key, password, ca};
}

}  // namespace

extern "C" {

HP_HttpsServer Create_HP_HttpsServer(HP_HttpServerListener listener) {
  return c_api::Guarded<HP_HttpsServer>(nullptr, [&]() -> HP_HttpsServer {
    if (!listener) {
      errno = EINVAL;
      return nullptr;
    }
    return new HttpServer(*c_api::Callbacks(listener), /*secure=*/true);
  });
}

void Destroy_HP_HttpsServer(HP_HttpsServer server) {
  delete c_api::Server(server);  // stops it; its contexts go with it
}

BOOL HP_SSLServer_SetupSSLContext(HP_SSLServer server, int verify_mode, LPCTSTR cert_file,
                                  LPCTSTR key_file, LPCTSTR key_password, LPCTSTR ca_file_or_path,
                                  HP_Fn_SNI_ServerNameCallback server_name_callback) {
  return c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    return c_api::Server(server)->SetupTls(
               Files(verify_mode, cert_file, key_file, key_password, ca_file_or_path),
               server_name_callback)
               ? TRUE
               : FALSE;
  });
}

int HP_SSLServer_AddSSLContext(HP_SSLServer server, int verify_mode, LPCTSTR cert_file,
                               LPCTSTR key_file, LPCTSTR key_password, LPCTSTR ca_file_or_path) {
  return c_api::Guarded<int>(-1, [&]() -> int {
    return c_api::Server(server)->AddTls(
        Files(verify_mode, cert_file, key_file, key_password, ca_file_or_path));
  });
}

void HP_SSLServer_CleanupSSLContext(HP_SSLServer server) {
  c_api::Guarded([&] { c_api::Server(server)->CleanupTls(); });
}

void HP_SSLServer_SetSSLAutoHandShake(HP_SSLServer server, BOOL auto_hand_shake) {
  c_api::Server(server)->UpdateSettings(
      [&](quillmere::ServerSettings& s) { s.ssl_auto_handshake = auto_hand_shake != FALSE; });
}

BOOL HP_SSLServer_IsSSLAutoHandShake(HP_SSLServer server) {
  return c_api::Server(server)->settings().ssl_auto_handshake ? TRUE : FALSE;
}

BOOL HP_SSLServer_StartSSLHandShake(HP_SSLServer server, HP_CONNID id) {
  return c_api::StartByHand(server, id, &quillmere::ServerSettings::ssl_auto_handshake,
                            &quillmere::Connection::StartTlsHandshake);
}

}  // extern "C"
