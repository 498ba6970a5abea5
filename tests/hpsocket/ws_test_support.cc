/*
 * Computes the handshake's accept value with OpenSSL's digest and Base64 routines, and runs the
 * external Python echo client through a shell pipe. The client's combined output is collected, and
 * success is judged from its exit status.
 */
#include "tests/hpsocket/ws_test_support.h"

#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quillmere::testing {

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string text = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A digest failure yields an empty string instead of an accept value.
  if (!EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr)) return {};
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  // EVP_EncodeBlock returns the encoded length without its trailing NUL, which is what the string
  // is built from.
  const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(base64), static_cast<size_t>(n));
}

bool RunEchoClient(USHORT port, std::string* output, bool tls) {
  // Debian's Python, where python3-websockets is installed; `timeout` stops a client that hangs.
  const std::string command = "timeout 60 /usr/bin/python3 " QUILLMERE_WS_ECHO_CLIENT " " +
                              std::to_string(port) + (tls ? " --tls" : "") + " 2>&1";
  // stderr is merged into the pipe, so output also holds the client's errors. Only a normal exit
  // with status 0 counts as success, so a client stopped by timeout fails.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *output = "cannot start: " + command;
    return false;
  }
  output->clear();
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = ::pclose(pipe);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quillmere::testing
