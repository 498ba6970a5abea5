// AccessToken: the --token-file secret, and where a request carries it.
//
// A request carries the token as "Authorization: Bearer TOKEN" or as "token=TOKEN" in its query
// string (percent-encoded where it must be). A presented token is compared in a time that
// depends on the token's length alone (OpenSSL's CRYPTO_memcmp over every byte of it), so the
// time of a refusal never tells how much of a guess was right. Pure; safe from any thread.
#ifndef QUILLMERE_ACCESS_ACCESS_TOKEN_H
#define QUILLMERE_ACCESS_ACCESS_TOKEN_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// The longest token there may be.
inline constexpr std::size_t kMaxTokenLength = 4095;

class AccessToken {
 public:
  /// The token `secret`: 1 to kMaxTokenLength printable ASCII characters, no blanks (checked by
  /// Read); a longer one is cut.
  explicit AccessToken(std::string_view secret);

  /// The token on the first line of the file `path` (blanks and a CR around it dropped). False
  /// with `error` set when it cannot be had, e.g. "cannot read the token file /etc/q/token: No
  /// such file or directory" or "the token file /etc/q/token holds no token on its first line".
  static bool Read(const std::string& path, std::optional<AccessToken>& token, std::string& error);

  /// True when `presented` is the token.
  bool Matches(std::string_view presented) const;

  /// True when the request carries the token: its Authorization header `authorization` (the
  /// scheme "Bearer" in any case) or, failing that, a token= parameter of its query string
  /// `query` (after "?", not decoded) does.
  bool Admits(std::string_view authorization, std::string_view query) const;

 private:
  std::string secret_;
};

/// The token of an Authorization header value "Bearer TOKEN" (scheme in any case, blanks
/// around the token dropped); nothing for another scheme or an empty token.
std::optional<std::string_view> BearerToken(std::string_view authorization);

/// The value of the first token= parameter of a query string, percent-decoded; nothing when it
/// has none. QueryToken("a=1&token=s%3Dx") == "s=x".
std::optional<std::string> QueryToken(std::string_view query);

}  // namespace quillmere

#endif  // QUILLMERE_ACCESS_ACCESS_TOKEN_H
