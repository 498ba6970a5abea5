#include "access/access_token.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "text/ascii.h"
#include "text/url_decode.h"

namespace quillmere {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool IsTokenText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

AccessToken::AccessToken(std::string_view secret) : secret_(secret.substr(0, kMaxTokenLength)) {}

bool AccessToken::Read(const std::string& path, std::optional<AccessToken>& token,
                       std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  // A token is a line; more than this is not one (and /dev/zero is not read for ever).
  constexpr std::size_t kMaxLine = kMaxTokenLength + 1;
  std::string line(kMaxLine + 1, '\0');
  file.getline(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(std::strlen(line.c_str()));
  const std::string_view secret = TrimBlanks(line);
  if (secret.empty()) {
    error = "the token file " + path + " holds no token on its first line";
    return false;
  }
  if (!IsTokenText(secret) || line.size() == kMaxLine) {
    error = "the token in " + path +
            " must be one word of printable ASCII characters (letters, digits, punctuation), "
            "at most 4095 of them";
    return false;
  }
  token.emplace(secret);
  return true;
}

bool AccessToken::Matches(std::string_view presented) const {
  // The presented bytes in a buffer of the token's length, compared with every byte of it
  // whatever they are; a length that differs fails too.
  std::array<char, kMaxTokenLength> buffer;
  const std::size_t length = secret_.size();
  std::memset(buffer.data(), 0, length);
  std::memcpy(buffer.data(), presented.data(), std::min(length, presented.size()));
  const bool same = CRYPTO_memcmp(buffer.data(), secret_.data(), length) == 0;
  return same && presented.size() == length;
}

bool AccessToken::Admits(std::string_view authorization, std::string_view query) const {
  if (const std::optional<std::string_view> bearer = BearerToken(authorization)) {
    if (Matches(*bearer)) return true;
  }
  const std::optional<std::string> fromQuery = QueryToken(query);
  return fromQuery && Matches(*fromQuery);
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  authorization = TrimBlanks(authorization);
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !StartsWithIgnoreAsciiCase(authorization, kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return std::nullopt;
  }
  const std::string_view token = TrimBlanks(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string> QueryToken(std::string_view query) {
  constexpr std::string_view kName = "token=";
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view parameter = query.substr(start, end - start);
    if (parameter.starts_with(kName)) {
      return UrlDecode(parameter.substr(kName.size()), DecodeAs::kRawBytes);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quillmere
