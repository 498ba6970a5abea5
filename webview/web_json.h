// JSON texts of the web view's API: strings, messages, errors; and the request's query string.
// Pure; any thread.
#ifndef QUILLMERE_WEBVIEW_WEB_JSON_H
#define QUILLMERE_WEBVIEW_WEB_JSON_H

#include <map>
#include <string>
#include <string_view>

#include "history/history_store.h"

namespace quillmere {

/// `text` (UTF-8) as a JSON string with its quotes: '"', '\\' and control characters escaped,
/// bytes that are not UTF-8 as U+FFFD, and "<", ">", "&" as \u escapes so the text can never
/// close a script element. JsonString("a\"b") == "\"a\\\"b\"".
std::string JsonString(std::string_view text);

/// One stored message as a JSON object: id, receivedMs, sender, port, scheme, method, text,
/// truncated, size, and runLogStamp for a GET message.
std::string MessageJson(const StoredMessage& message);

/// {"error": `message`} for an answer that refuses.
std::string ErrorJson(std::string_view message);

/// The parameters of a query string (after "?"), percent-decoded; for a repeated name the first
/// value. ParseQuery("a=1&b=%E4%BD%A0") gives {a: "1", b: "你"}.
std::map<std::string, std::string> ParseQuery(std::string_view query);

}  // namespace quillmere

#endif  // QUILLMERE_WEBVIEW_WEB_JSON_H
