// The web view's token: made at first start and kept in a file of the program's data folder
// (mode 0600), or read from a file the user names. Main thread, at start-up.
#ifndef QUILLMERE_WEBVIEW_WEB_TOKEN_H
#define QUILLMERE_WEBVIEW_WEB_TOKEN_H

#include <string>
#include <string_view>

namespace quillmere {

/// The file name of the kept token in the data folder.
inline constexpr std::string_view kWebTokenFileName = "web-token";

/// 192 random bits from the system (getrandom) as 48 lowercase hex digits; "" when the system
/// gives none.
std::string NewWebToken();

/// The token on the first line of `path` when the file exists; otherwise a new one written to
/// it (created with mode 0600, never over another file). False with `error` set (one line for
/// the user) when it can neither be read nor made.
bool LoadOrCreateWebToken(const std::string& path, std::string& token, std::string& error);

}  // namespace quillmere

#endif  // QUILLMERE_WEBVIEW_WEB_TOKEN_H
