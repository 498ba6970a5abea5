// The response-head builder (AppendResponseHead) on arbitrary status, version, reason and header
// lists. Checked: it refuses exactly the heads with a header name that is not a token or a reason
// or value with a control byte (an independent statement of that rule below), leaving the output
// untouched; an accepted head reads back, line by line, as the status line, the caller's headers
// in order and the automatic Content-Length and Connection, with exactly one length header when
// the caller gave none.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hpsocket/http_response.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool IsFieldText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    FUZZ_CHECK(end != std::string_view::npos);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  quillmere::ResponseHead head;
  head.version = in.ConsumeIntegral<USHORT>();
  head.status = in.ConsumeIntegral<USHORT>();
  head.body_length = in.ConsumeIntegral<long long>();
  head.keep_alive = in.ConsumeBool();
  const bool has_reason = in.ConsumeBool();
  const std::string reason = in.ConsumeRandomLengthString(64);
  head.reason = has_reason ? reason.c_str() : nullptr;

  const int count = in.ConsumeIntegralInRange(0, 8);
  std::vector<std::string> texts;  // name, value, name, value, ...
  texts.reserve(2 * count);
  std::vector<HP_THeader> headers(count);
  for (int i = 0; i < count; ++i) {
    // Mostly names that matter to the builder, in any case; sometimes anything.
    std::string name = in.ConsumeRandomLengthString(32);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        name = in.PickValueInArray({"Content-Length", "content-length", "Transfer-Encoding",
                                    "CONNECTION", "Content-Length ", "X"});
        break;
      default:
        break;
    }
    texts.push_back(std::move(name));
    texts.push_back(in.ConsumeRandomLengthString(32));
  }
  bool expect_ok = !has_reason || IsFieldText(std::string_view(reason.c_str()));
  for (int i = 0; i < count; ++i) {
    const bool null_value = in.ConsumeIntegralInRange(0, 15) == 0;
    // Texts end at their first zero byte, as the C interface sees them.
    headers[i] = {texts[2 * i].c_str(), null_value ? nullptr : texts[2 * i + 1].c_str()};
    expect_ok =
        expect_ok && IsToken(headers[i].name) && (null_value || IsFieldText(headers[i].value));
  }
  head.headers = count > 0 ? headers.data() : nullptr;
  head.header_count = count;

  std::string out = "x";
  const bool ok = quillmere::AppendResponseHead(head, out);
  FUZZ_CHECK(ok == expect_ok);
  if (!ok) {
    FUZZ_CHECK(out == "x");
    return 0;
  }
  const std::string_view built = std::string_view(out).substr(1);
  FUZZ_CHECK(built.size() >= 4 && built.substr(built.size() - 4) == "\r\n\r\n");
  const std::vector<std::string_view> lines = Lines(built.substr(0, built.size() - 2));

  // Status line: version digits, the status in decimal, the reason.
  const std::string status = std::to_string(head.status);
  std::string first = "HTTP/";
  first += static_cast<char>('0' + (head.version & 0xFF) % 10);
  first += '.';
  first += static_cast<char>('0' + (head.version >> 8) % 10);
  first += " " + status + " ";
  FUZZ_CHECK(lines[0].substr(0, first.size()) == first);
  if (head.reason) FUZZ_CHECK(lines[0].substr(first.size()) == head.reason);

  // The caller's headers, in order, then what the builder adds.
  bool caller_length = false;
  bool caller_connection = false;
  size_t line = 1;
  for (const HP_THeader& h : headers) {
    FUZZ_CHECK(line < lines.size());
    FUZZ_CHECK(lines[line++] == std::string(h.name) + ": " + (h.value ? h.value : ""));
    caller_length = caller_length || SameNameIgnoringCase(h.name, "Content-Length") ||
                    SameNameIgnoringCase(h.name, "Transfer-Encoding");
    caller_connection = caller_connection || SameNameIgnoringCase(h.name, "Connection");
  }
  if (!caller_length) {
    FUZZ_CHECK(line < lines.size());
    FUZZ_CHECK(lines[line++] == "Content-Length: " + std::to_string(head.body_length));
  }
  if (!caller_connection) {
    FUZZ_CHECK(line < lines.size());
    FUZZ_CHECK(lines[line++] == (head.keep_alive ? "Connection: keep-alive" : "Connection: close"));
  }
  FUZZ_CHECK(line == lines.size());

  // No header line says more than its name: without the caller's own, exactly one length.
  size_t lengths = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view name = lines[i].substr(0, lines[i].find(':'));
    FUZZ_CHECK(IsToken(name));
    lengths += SameNameIgnoringCase(name, "Content-Length") ||
               SameNameIgnoringCase(name, "Transfer-Encoding");
  }
  if (!caller_length) FUZZ_CHECK(lengths == 1);
  return 0;
}
