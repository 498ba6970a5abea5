// HTTPS beside HTTP: the HTTPS server's TLS context from the files the command line names.
#ifndef QUILLMERE_APP_TLS_SETUP_H
#define QUILLMERE_APP_TLS_SETUP_H

#include <string>

#include "app/options.h"
#include "hpsocket/HPSocket4C.h"
#include "http/server_component.h"

namespace quillmere {

/// Sets up the default TLS context of the HTTPS server `server` from `tls`: the certificate and
/// key files, and for an encrypted key the first line of the password file (without its line
/// end). Client certificates are not asked for. The files are read afresh at every call, so a
/// renewed certificate takes effect at the next start. False when a file cannot be read or
/// used, with `error` naming the file and the reason, e.g. "cannot set up HTTPS: cannot load
/// the certificate /etc/q/cert.pem: No such file or directory" (the engine's reason as it is
/// when it names the file, else the file is named here). Main thread, while the server is
/// stopped.
bool SetUpTlsContext(HttpServerComponent& component, HP_HttpServer server, const TlsOptions& tls,
                     std::string& error);

}  // namespace quillmere

#endif  // QUILLMERE_APP_TLS_SETUP_H
