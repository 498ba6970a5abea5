/*
 * Makes the web view's token from system randomness and keeps it in a file, so later starts reuse
 * it. LoadOrCreateWebToken first checks whether the file exists. If it does, AccessToken::Read
 * validates it and the first line is read again and trimmed to give the text. If it does not, a
 * fresh token from NewWebToken goes into a newly created file. Creating with O_EXCL lets two
 * starts that race for the same path agree: the loser gets EEXIST and goes round again to read the
 * winner's file.
 */
#include "webview/web_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "access/access_token.h"

namespace quillmere {

std::string NewWebToken() {
  unsigned char bytes[24];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop fills in the rest. An interrupted
  // call is retried; any other error gives an empty token.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two hex digits, high nibble first, so 24 bytes give 48 characters; 0xA5
  // gives "a5".
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

bool LoadOrCreateWebToken(const std::string& path, std::string& token, std::string& error) {
  // The second round happens only after creation lost a race to another start; by then the file
  // exists, and the stat branch reads it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      std::optional<AccessToken> unused;
      std::string problem;
      if (!AccessToken::Read(path, unused, problem)) {
        error = problem;
        return false;
      }
      // Read checked it; take the same first line again for the text itself.
      std::string line;
      if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        // At most 4096 bytes are read. If fopen fails, line stays empty, so the token is empty and
        // the result is false.
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        std::fclose(file);
        line.assign(buffer, n);
      }
      line = line.substr(0, line.find('\n'));
      const auto first = line.find_first_not_of(" \t\r");
      const auto last = line.find_last_not_of(" \t\r");
      // Spaces, tabs and CR are trimmed from both ends: "  abc\r" gives "abc", and a blank line
      // gives "".
      token = first == std::string::npos ? "" : line.substr(first, last - first + 1);
      return !token.empty();
    }
    std::string fresh = NewWebToken();
    if (fresh.empty()) {
      error = std::string("cannot make a web view token: ") + std::strerror(errno);
      return false;
    }
    // O_EXCL makes open fail rather than overwrite a file created since the stat. Mode 0600 limits
    // the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another start: read it
      error = "cannot write the web view token " + path + ": " + std::strerror(errno);
      return false;
    }
    const std::string line = fresh + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // errno is saved before close, which may change it.
    const int cause = errno;
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      error = "cannot write the web view token " + path + ": " + std::strerror(cause);
      return false;
    }
    token = std::move(fresh);
    return true;
  }
  // Reached only when both rounds saw no file at stat and then got EEXIST at open.
  error = "cannot read the web view token " + path;
  return false;
}

}  // namespace quillmere
