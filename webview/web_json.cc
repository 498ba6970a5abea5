/*
 * Builds the JSON texts the web view's API answers with, and splits a request's query string into
 * decoded parameters. JsonString walks its input byte by byte: it copies well-formed multi-byte
 * UTF-8 characters whole and escapes or replaces everything else. MessageJson and ErrorJson build
 * their objects from JsonString, so every string field they emit gets the same escaping.
 * ParseQuery stands apart from the others: it cuts the query at '&' and '=' and percent-decodes
 * each side.
 */
#include "webview/web_json.h"

#include <cstdio>

#include "text/url_decode.h"
#include "text/utf8.h"

namespace quillmere {
namespace {

void AppendEscape(std::string& out, unsigned code) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
  out += buffer;
}

// The length of the well-formed UTF-8 character at the start of `text`; 0 when there is none.
std::size_t CharacterLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte picks the length: one below 0x80, two below 0xE0, three below 0xF0, otherwise
  // four. IsUtf8 then decides whether those bytes form a valid character, so a stray continuation
  // byte such as 0x80, taken here as a two-byte lead, still comes back as 0.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A character cut off by the end of the text counts as malformed instead of being read past the
  // end.
  if (length > text.size()) return 0;
  return IsUtf8(text.substr(0, length)) ? length : 0;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x80) {
      const std::size_t length = CharacterLength(text);
      if (length == 0) {
        out += "\\ufffd";
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Escaping these means the output can never form markup such as "</script>" when it is
      // embedded in a page.
      case '<':
      case '>':
      case '&':
        AppendEscape(out, byte);
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          AppendEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    text.remove_prefix(1);
  }
  return out + "\"";
}

std::string MessageJson(const StoredMessage& m) {
  std::string out =
      "{\"id\":" + std::to_string(m.id) + ",\"receivedMs\":" + std::to_string(m.receivedMs) +
      ",\"sender\":" + JsonString(m.peerAddress) + ",\"port\":" + std::to_string(m.peerPort) +
      ",\"scheme\":" + JsonString(m.scheme) + ",\"method\":" + JsonString(m.method);
  // The key appears only when the message carries a stamp; otherwise it is left out, not written
  // as null.
  if (m.runLogStamp) out += ",\"runLogStamp\":" + std::to_string(*m.runLogStamp);
  out += ",\"text\":" + JsonString(m.text) + ",\"truncated\":" + (m.truncated ? "true" : "false") +
         ",\"size\":" + std::to_string(m.size) + "}";
  return out;
}

std::string ErrorJson(std::string_view message) {
  return "{\"error\":" + JsonString(message) + "}\n";
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> result;
  while (!query.empty()) {
    // find gives npos when no '&' remains, and min turns that into the whole rest. Removing end +
    // 1 then skips the '&', clamped so that the last pair empties the view.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    // Empty pairs, made by "&&" or a trailing '&', are skipped.
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    std::string name = UrlDecode(pair.substr(0, equals));
    // A name without '=' gets an empty value: "a&b=2" gives a = "" and b = "2".
    std::string value = equals == std::string_view::npos ? "" : UrlDecode(pair.substr(equals + 1));
    // emplace leaves an existing key untouched, so "a=1&a=2" keeps "1".
    result.emplace(std::move(name), std::move(value));
  }
  return result;
}

}  // namespace quillmere
