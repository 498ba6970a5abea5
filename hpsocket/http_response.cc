/*
 * Serializes a ResponseHead into the bytes of an HTTP/1.x response head. AppendResponseHead checks
 * every caller-supplied text before it writes anything, so a refusal leaves `out` as it was. It
 * then writes the status line, the caller's headers, and the automatic Content-Length and
 * Connection lines.
 */
#include "hpsocket/http_response.h"

#include <charconv>

#include "text/ascii.h"
#include "text/http_syntax.h"

#include "hpsocket/http_constants.h"

namespace quillmere {
namespace {

// A null text counts as the empty one.
std::string_view View(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

void AppendNumber(std::string& out, long long value) {
  char digits[24];
  // A long long takes at most 20 characters (19 digits and a sign), so the 24-byte buffer always
  // has room.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

std::string_view StandardReasonPhrase(int status) {
  return ReasonPhraseOf(status);
}

bool AppendResponseHead(const ResponseHead& head, std::string& out) {
  // With no headers, header_count is ignored and the count becomes 0.
  if (head.header_count < 0 && head.headers) return false;
  const int count = head.headers ? head.header_count : 0;
  if (!IsHttpFieldText(View(head.reason))) return false;
  bool has_length = false;
  bool has_connection = false;
  for (int i = 0; i < count; ++i) {
    // A name that is not a token could pass for another header, or for none, at the client
    // ("Content-Length " beside our own Content-Length gives two lengths).
    const std::string_view name = View(head.headers[i].name);
    if (!IsHttpToken(name) || !IsHttpFieldText(View(head.headers[i].value))) return false;
    if (EqualsIgnoreAsciiCase(name, "Content-Length") ||
        EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
      // Transfer-Encoding also frames the body, so either header stops the automatic
      // Content-Length.
      has_length = true;
    } else if (EqualsIgnoreAsciiCase(name, "Connection")) {
      has_connection = true;
    }
  }

  out += "HTTP/";
  // Each part keeps one digit. Example: version 0x0001 gives major 1 and minor 0, so "HTTP/1.0".
  out += static_cast<char>('0' + (head.version & 0xFF) % 10);
  out += '.';
  out += static_cast<char>('0' + (head.version >> 8) % 10);
  out += ' ';
  AppendNumber(out, head.status);
  out += ' ';
  if (head.reason) {
    out += head.reason;
  } else {
    out += StandardReasonPhrase(head.status);
  }
  out += "\r\n";
  for (int i = 0; i < count; ++i) {
    const HP_THeader& h = head.headers[i];
    out += h.name;
    out += ": ";
    if (h.value) out += h.value;
    out += "\r\n";
  }
  if (!has_length) {
    out += "Content-Length: ";
    AppendNumber(out, head.body_length);
    out += "\r\n";
  }
  if (!has_connection)
    out += head.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return true;
}

}  // namespace quillmere
