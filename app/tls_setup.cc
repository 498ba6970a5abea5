#include "app/tls_setup.h"

#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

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

// Whether the engine's `reason` names `file` as its texts do: after a blank, before ':' or a
// blank.
bool Names(std::string_view reason, std::string_view file) {
  for (std::size_t at = reason.find(file); at != std::string_view::npos;
       at = reason.find(file, at + 1)) {
    const std::size_t end = at + file.size();
    if (at > 0 && reason[at - 1] == ' ' &&
        (end == reason.size() || reason[end] == ':' || reason[end] == ' ')) {
      return true;
    }
  }
  return false;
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
  error = "cannot set up HTTPS: ";
  if (Names(reason, tls.certificateFile) || Names(reason, tls.keyFile)) {
    error += reason;  // e.g. "cannot load the key /etc/q/key.pem: bad decrypt (...) (the key is encrypted ...)"
    return false;
  }
  // A reason that does not say which file: an unreadable one is named alone, otherwise both
  // are, since a key that does not fit concerns the pair.
  if (!CanRead(tls.certificateFile)) {
    error += "cannot load the certificate " + tls.certificateFile + ": " +
             (reason.empty() ? std::strerror(errno) : reason);
  } else if (!CanRead(tls.keyFile)) {
    error += "cannot load the key " + tls.keyFile + ": " +
             (reason.empty() ? std::strerror(errno) : reason);
  } else {
    error += "cannot use the certificate " + tls.certificateFile + " with the key " + tls.keyFile +
             ": " + (reason.empty() ? "no reason given" : reason);
  }
  return false;
}

}  // namespace quillmere
