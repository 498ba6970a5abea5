#include "hpsocket/http_response.h"

#include <charconv>
#include <cstring>

#include "hpsocket/http_constants.h"

namespace quillmere {
namespace {

bool HasLineBreak(const char* text) {
  return text && std::strpbrk(text, "\r\n") != nullptr;
}

bool EqualsIgnoreCase(const char* a, std::string_view b) {
  size_t i = 0;
  for (; i < b.size(); ++i) {
    char x = a[i];
    if (x == '\0') return false;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    char y = b[i];
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return a[i] == '\0';
}

void AppendNumber(std::string& out, long long value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

std::string_view StandardReasonPhrase(int status) {
  return ReasonPhraseOf(status);
}

bool AppendResponseHead(const ResponseHead& head, std::string& out) {
  if (head.header_count < 0 && head.headers) return false;
  const int count = head.headers ? head.header_count : 0;
  if (HasLineBreak(head.reason)) return false;
  bool has_length = false;
  bool has_connection = false;
  for (int i = 0; i < count; ++i) {
    const HP_THeader& h = head.headers[i];
    if (!h.name || !*h.name) continue;
    if (HasLineBreak(h.name) || HasLineBreak(h.value)) return false;
    if (EqualsIgnoreCase(h.name, "Content-Length") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      has_length = true;
    } else if (EqualsIgnoreCase(h.name, "Connection")) {
      has_connection = true;
    }
  }

  out += "HTTP/";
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
    if (!h.name || !*h.name) continue;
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
