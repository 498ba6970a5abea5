#include "app/tls_setup.h"

#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

namespace quillmere {
namespace {

// The first line of `file`, without its "\n" or "\r\n"; none when the file cannot be read,
// with errno saying why.
std::optional<std::string> FirstLine(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Whether `file` can be opened for reading; errno says why not.
bool CanRead(const std::string& file) {
  std::FILE* const stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) return false;
  std::fclose(stream);
  return true;
}

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

bool SetUpTlsContext(HttpServerComponent& component, HP_HttpServer server, const TlsOptions& tls,
                     std::string& error) {
  std::string password;
  if (tls.keyPasswordFile) {
    std::optional<std::string> line = FirstLine(*tls.keyPasswordFile);
    if (!line) {
      error =
          "cannot read the key password file " + *tls.keyPasswordFile + ": " + std::strerror(errno);
      return false;
    }
    password = std::move(*line);
  }
  const bool ready =
      component.SetupSSLContext(server, SSL_VM_NONE, tls.certificateFile, tls.keyFile, password);
  Wipe(password);
  if (ready) return true;

  std::string reason = component.GetLastErrorDesc(server);
  // The engine's reason may not say which file it could not use; an unreadable one is named
  // alone, otherwise both are, since a key that does not fit concerns the pair.
  if (!CanRead(tls.certificateFile)) {
    if (reason.empty()) reason = std::strerror(errno);
    error = "cannot load the TLS certificate " + tls.certificateFile + ": " + reason;
  } else if (!CanRead(tls.keyFile)) {
    if (reason.empty()) reason = std::strerror(errno);
    error = "cannot load the TLS key " + tls.keyFile + ": " + reason;
  } else {
    if (reason.empty()) reason = "the TLS library gave no reason";
    error = "cannot use the TLS certificate " + tls.certificateFile + " with the key " +
            tls.keyFile + ": " + reason;
  }
  return false;
}

}  // namespace quillmere
