/*
 * Maps each Refusal to its HTTP status, http-parser errno and bilingual reply text through one
 * table, and maps a parser errno back to a Refusal. AppendRefusal writes the closing response for
 * a refusal. FramingScanner::Scan walks a request's bytes ahead of http-parser with a byte-by-byte
 * state machine whose position survives across calls in state_, chunk_left_ and trailer_. It
 * reports how far it got and why it stopped. Scan halts at the end of a head until SetBody says
 * whether the body is chunked or opaque, so those calls must alternate in that order. CheckHead
 * judges the version and the Host, Content-Length and Transfer-Encoding headers of a complete head
 * against the body limit.
 */
#include "hpsocket/request_syntax.h"

#include <algorithm>

#include "hpsocket/http_response.h"
#include "text/ascii.h"
#include "text/http_syntax.h"

namespace quillmere {
namespace {

// One row per Refusal. The kNone row has status 0, HPE_OK and empty text.
struct RefusalRow {
  Refusal refusal;
  USHORT status;
  int error;
  std::string_view text;
};

// One line each, English then Chinese.
constexpr RefusalRow kRefusals[] = {
    {Refusal::kNone, 0, HPE_OK, ""},
    {Refusal::kMalformed, 400, HPE_UNKNOWN,
     "Bad request: this is not a valid HTTP/1.1 request. 请求不是有效的 HTTP/1.1 请求。\n"},
    {Refusal::kBareCr, 400, HPE_LF_EXPECTED,
     "Bad request: a CR not followed by LF. 请求中有后面不跟 LF 的 CR。\n"},
    {Refusal::kControlByte, 400, HPE_INVALID_HEADER_TOKEN,
     "Bad request: a control character in the request head. 请求头中有控制字符。\n"},
    {Refusal::kBadHeaderName, 400, HPE_INVALID_HEADER_TOKEN,
     "Bad request: a header name with a space or another character not allowed in it. "
     "头字段名中有空格或其他不允许的字符。\n"},
    {Refusal::kFoldedLine, 400, HPE_INVALID_HEADER_TOKEN,
     "Bad request: a header line starting with a space or tab (folded lines are not accepted). "
     "头字段行以空格或制表符开头（不接受折行）。\n"},
    {Refusal::kBadChunk, 400, HPE_INVALID_CHUNK_SIZE,
     "Bad request: malformed chunked framing. 分块传输的格式有误。\n"},
    {Refusal::kBadContentLength, 400, HPE_INVALID_CONTENT_LENGTH,
     "Bad request: a malformed Content-Length. Content-Length 格式有误。\n"},
    {Refusal::kConflictingLength, 400, HPE_UNEXPECTED_CONTENT_LENGTH,
     "Bad request: a repeated Content-Length, or one together with Transfer-Encoding. "
     "Content-Length 重复，或与 Transfer-Encoding 同时出现。\n"},
    {Refusal::kBadTransferCoding, 400, HPE_INVALID_TRANSFER_ENCODING,
     "Bad request: an invalid Transfer-Encoding. Transfer-Encoding 无效。\n"},
    {Refusal::kUnknownTransferCoding, 501, HPE_INVALID_TRANSFER_ENCODING,
     "Not implemented: the only transfer coding accepted is chunked. 只接受 chunked 传输编码。\n"},
    {Refusal::kBadHost, 400, HPE_INVALID_HOST,
     "Bad request: a repeated or invalid Host header. Host 头重复或无效。\n"},
    {Refusal::kRefusedByApplication, 400, HPE_UNKNOWN,
     "Bad request: the request was refused. 请求被拒绝。\n"},
    {Refusal::kVersion, 505, HPE_INVALID_VERSION,
     "HTTP version not supported: use HTTP/1.1 or HTTP/1.0. 不支持此 HTTP 版本，请用 HTTP/1.1 或 "
     "HTTP/1.0。\n"},
    {Refusal::kHeadTooLarge, 431, HPE_HEADER_OVERFLOW,
     "Request header fields too large: the request head passes 80 KiB. 请求头超过 80 KiB。\n"},
    {Refusal::kBodyTooLarge, 413, HPE_CB_headers_complete,
     "Content too large: the request body passes the server's limit. 请求体超过服务器的上限。\n"},
    {Refusal::kPlainHttpOnTls, 400, HPE_UNKNOWN,
     "Bad request: this port speaks HTTPS; use an https:// address. "
     "此端口使用 HTTPS，请用 https:// 地址访问。\n"},
};

// Searches linearly on the refusal member. A Refusal missing from the table falls back to the
// kNone row (status 0, HPE_OK, empty text).
const RefusalRow& RowOf(Refusal refusal) {
  const auto row = std::ranges::find(kRefusals, refusal, &RefusalRow::refusal);
  return row != std::end(kRefusals) ? *row : kRefusals[0];
}

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A byte that may stand in a header value, a chunk extension or the request line: visible ASCII,
// a blank, or 0x80-0xFF. `tab` says whether a tab counts.
constexpr bool IsTextByte(char c, bool tab) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes 0x80-0xFF pass only because u is unsigned; read as a signed char they would be negative
  // and fail the 0x20 test.
  return (u >= 0x20 && u != 0x7F) || (tab && u == '\t');
}

// Tab, CR and LF count as control bytes here, so callers that give them another meaning must
// exclude them first, as the header-name state does.
constexpr bool IsControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Returns -1 for a byte that is not a hex digit, and callers test for that with < 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is not digits, so a blank Content-Length value or an empty port is rejected wherever
// this is the only test.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// unreserved / sub-delims, and "%" of a pct-encoded triplet (checked by the caller).
bool IsRegNameByte(char c) {
  // '%' is absent from this set, so percent triplets must be handled before this is called.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The result of reading a Transfer-Encoding list.
Refusal CheckCodings(std::span<const HP_THeader> headers) {
  // Reads every Transfer-Encoding header as one comma list and skips empty elements. "gzip,
  // chunked" stops at gzip with kUnknownTransferCoding, "chunked;x=1" gives kBadTransferCoding,
  // and "chunked, chunked" leaves chunked at 2.
  size_t codings = 0;
  size_t chunked = 0;
  for (const HP_THeader& h : headers) {
    if (!EqualsIgnoreAsciiCase(h.name, "Transfer-Encoding")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      const std::string_view element = CutListElement(list, ',');
      if (element.empty()) continue;  // an empty list element
      // find returns npos when there is no ';', and the min clamps that to size. end == size
      // therefore means the element has no parameter.
      const size_t end = std::min(element.find(';'), element.size());
      const std::string_view name = TrimOws(element.substr(0, end));
      if (!IsHttpToken(name)) return Refusal::kBadTransferCoding;
      if (!EqualsIgnoreAsciiCase(name, "chunked")) return Refusal::kUnknownTransferCoding;
      if (end != element.size()) return Refusal::kBadTransferCoding;  // chunked takes no parameter
      ++codings;
      ++chunked;
    }
  }
  // Exactly one chunked element across all Transfer-Encoding headers is accepted. Zero or several
  // are refused.
  if (codings == 0 || chunked != 1) return Refusal::kBadTransferCoding;
  return Refusal::kNone;
}

}  // namespace

USHORT RefusalStatus(Refusal refusal) {
  return RowOf(refusal).status;
}

int RefusalErrno(Refusal refusal) {
  return RowOf(refusal).error;
}

std::string_view RefusalText(Refusal refusal) {
  return RowOf(refusal).text;
}

// Paused and closed-connection stops get no reply (kNone). The HPE_CB_* codes mean one of this
// side's callbacks returned non-zero. Any errno not listed is treated as a malformed request.
Refusal RefusalOfParserError(int error) {
  switch (static_cast<http_errno>(error)) {
    case HPE_OK:
    case HPE_PAUSED:
    case HPE_CLOSED_CONNECTION:
      return Refusal::kNone;
    case HPE_HEADER_OVERFLOW:
      return Refusal::kHeadTooLarge;
    case HPE_LF_EXPECTED:
      return Refusal::kBareCr;
    case HPE_INVALID_CHUNK_SIZE:
      return Refusal::kBadChunk;
    case HPE_INVALID_CONTENT_LENGTH:
      return Refusal::kBadContentLength;
    case HPE_UNEXPECTED_CONTENT_LENGTH:
      return Refusal::kConflictingLength;
    case HPE_INVALID_TRANSFER_ENCODING:
      return Refusal::kBadTransferCoding;
    case HPE_CB_message_begin:
    case HPE_CB_url:
    case HPE_CB_header_field:
    case HPE_CB_header_value:
    case HPE_CB_headers_complete:
    case HPE_CB_body:
    case HPE_CB_message_complete:
    case HPE_CB_status:
    case HPE_CB_chunk_header:
    case HPE_CB_chunk_complete:
      return Refusal::kRefusedByApplication;
    default:
      return Refusal::kMalformed;
  }
}

// Writes nothing for kNone. Otherwise it writes a head echoing the given version, whose body
// length is the byte size of the UTF-8 text, and keep_alive false so the connection is not reused.
void AppendRefusal(Refusal refusal, USHORT version, std::string& out) {
  if (refusal == Refusal::kNone) return;
  static constexpr HP_THeader kHeaders[] = {{"Content-Type", "text/plain; charset=utf-8"}};
  const std::string_view text = RefusalText(refusal);
  ResponseHead head;
  head.version = version;
  head.status = RefusalStatus(refusal);
  head.headers = kHeaders;
  head.header_count = 1;
  head.body_length = static_cast<long long>(text.size());
  head.keep_alive = false;
  AppendResponseHead(head, out);
  out.append(text);
}

// --------------------------------------------------------------------------- the scanner --

FramingScanner::Result FramingScanner::Scan(const char* data, size_t size) {
  size_t i = 0;
  // The lambda captures i by reference, so the consumed count it reports is the offset of the
  // refused byte, and that byte counts as not consumed.
  const auto refuse = [&](Refusal why) { return Result{i, why}; };
  while (i < size) {
    const char c = data[i];
    switch (state_) {
      // Empty lines (CRLF or a lone LF) before a request line are skipped. A CR must still be
      // followed by LF.
      case State::kStart:
        if (c == '\r') {
          state_ = State::kStartCr;
        } else if (c != '\n') {
          // The first other byte begins the request line and is not judged here.
          state_ = State::kRequestLine;  // http-parser judges the method
        }
        break;
      case State::kStartCr:
        if (c != '\n') return refuse(Refusal::kBareCr);
        state_ = State::kStart;
        break;
      case State::kRequestLine:
        if (c == '\r') {
          state_ = State::kRequestLineCr;
        } else if (c == '\n') {
          state_ = State::kLineStart;
        } else if (!IsTextByte(c, /*tab=*/false)) {
          return refuse(Refusal::kControlByte);
        }
        break;
      case State::kRequestLineCr:
        if (c != '\n') return refuse(Refusal::kBareCr);
        state_ = State::kLineStart;
        break;
      case State::kLineStart:
        if (c == '\r') {
          state_ = State::kEndCr;
        } else if (c == '\n') {
          // With trailer_ set, the empty line ends a chunked trailer rather than a head.
          state_ = trailer_ ? State::kDone : State::kHeadDone;
          // Consumes the terminating LF and returns at once, so http-parser can process the head
          // before any body byte is scanned.
          return {i + 1, Refusal::kNone};
        } else if (IsBlank(c)) {
          return refuse(Refusal::kFoldedLine);
        } else if (IsHttpTokenByte(c)) {
          state_ = State::kName;
        } else {
          return refuse(IsControlByte(c) ? Refusal::kControlByte : Refusal::kBadHeaderName);
        }
        break;
      case State::kName:
        if (c == ':') {
          state_ = State::kValue;
        } else if (!IsHttpTokenByte(c)) {
          // Inside a name, tab, CR and LF give kBadHeaderName rather than kControlByte. For
          // example, "Host\r\n" with no colon ends at the CR as a bad name.
          const bool control = IsControlByte(c) && c != '\t' && c != '\r' && c != '\n';
          return refuse(control ? Refusal::kControlByte : Refusal::kBadHeaderName);
        }
        break;
      case State::kValue:
        if (c == '\r') {
          state_ = State::kValueCr;
        } else if (c == '\n') {
          state_ = State::kLineStart;
        } else if (!IsTextByte(c, /*tab=*/true)) {
          return refuse(Refusal::kControlByte);
        }
        break;
      case State::kValueCr:
        if (c != '\n') return refuse(Refusal::kBareCr);
        state_ = State::kLineStart;
        break;
      case State::kEndCr:
        if (c != '\n') return refuse(Refusal::kBareCr);
        state_ = trailer_ ? State::kDone : State::kHeadDone;
        return {i + 1, Refusal::kNone};
      case State::kHeadDone:
      case State::kDone:
        // Returns the current offset without moving on, so the bytes after the head stay
        // unscanned. At kHeadDone only SetBody moves the state on.
        return {i, Refusal::kNone};  // the parser has to move on first
      case State::kOpaque:
        // An opaque body is accepted whole without looking at it. Counting its length is left to
        // http-parser.
        return {size, Refusal::kNone};
      case State::kChunkSize:
      case State::kChunkSizeMore: {
        const int digit = HexValue(c);
        if (digit >= 0) {
          // Far beyond any body limit; http-parser refuses less than this anyway.
          if (chunk_left_ >> 56 != 0) return refuse(Refusal::kBadChunk);
          chunk_left_ = chunk_left_ * 16 + static_cast<uint64_t>(digit);
          state_ = State::kChunkSizeMore;
        } else if (state_ == State::kChunkSize) {
          return refuse(Refusal::kBadChunk);
        } else if (c == ';') {
          state_ = State::kChunkExtension;
        } else if (IsBlank(c)) {
          state_ = State::kChunkBlank;
        } else if (c == '\r') {
          state_ = State::kChunkLineCr;
        } else {
          return refuse(Refusal::kBadChunk);  // a bare LF included
        }
        break;
      }
      case State::kChunkBlank:
        if (c == ';') {
          state_ = State::kChunkExtension;
        } else if (!IsBlank(c)) {
          return refuse(Refusal::kBadChunk);
        }
        break;
      case State::kChunkExtension:
        if (c == '\r') {
          state_ = State::kChunkLineCr;
        } else if (!IsTextByte(c, /*tab=*/true)) {
          return refuse(Refusal::kBadChunk);  // a bare LF or another control byte
        }
        break;
      case State::kChunkLineCr:
        if (c != '\n') return refuse(Refusal::kBadChunk);
        // A zero-size chunk is the last. Its trailer lines go through the header states with
        // trailer_ set, so their empty line ends in kDone.
        if (chunk_left_ == 0) {
          trailer_ = true;
          state_ = State::kLineStart;
        } else {
          state_ = State::kChunkData;
        }
        break;
      case State::kChunkData: {
        // Takes whichever is fewer, the bytes left in the chunk or those left in this buffer. A
        // 10-byte chunk with 4 bytes left in the buffer leaves chunk_left_ at 6 for the next Scan.
        // The continue skips ++i because i already moved by n.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left_, size - i));
        chunk_left_ -= n;
        i += n;
        // The state moves to the CRLF check as soon as the data is used up, even when the buffer
        // ends right there.
        if (chunk_left_ == 0) state_ = State::kChunkDataCr;
        continue;
      }
      case State::kChunkDataCr:
        if (c != '\r') return refuse(Refusal::kBadChunk);
        state_ = State::kChunkDataLf;
        break;
      case State::kChunkDataLf:
        if (c != '\n') return refuse(Refusal::kBadChunk);
        state_ = State::kChunkSize;
        break;
    }
    ++i;
  }
  return {size, Refusal::kNone};
}

// Ignored unless the head has just ended. chunk_left_ is reset so a chunk size is parsed from 0.
void FramingScanner::SetBody(bool chunked) {
  if (state_ != State::kHeadDone) return;
  state_ = chunked ? State::kChunkSize : State::kOpaque;
  chunk_left_ = 0;
}

// ------------------------------------------------------------------------- the head checks --

bool IsValidHost(std::string_view value) {
  // An empty or all-blank value is accepted. A bracketed literal needs at least one byte between
  // the brackets, so "[]" fails and "[a]" passes, and after ']' only an optional ":port" may
  // follow.
  std::string_view host = TrimOws(value);
  if (host.empty()) return true;
  std::string_view port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host.substr(1, close - 1)) {
      if (HexValue(c) < 0 && c != ':' && c != '.' && !IsRegNameByte(c)) return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Splits at the first colon, so "a:b:c" leaves the port "b:c", which fails the digit test.
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        // Both hex bytes must be present. For "a%41" (size 4) i is 1 and i+2 is 3, so it passes,
        // while "a%4" fails.
        if (i + 2 >= host.size() || HexValue(host[i + 1]) < 0 || HexValue(host[i + 2]) < 0) {
          return false;
        }
        i += 2;
      } else if (!IsRegNameByte(host[i])) {
        return false;
      }
    }
  }
  // An empty port ("host:") is accepted. Only digits are checked, not the numeric range.
  return port.empty() || IsDigits(port);
}

// Checks in a fixed order: version, then the first repeated Host or Content-Length met in header
// order, then Host syntax, then framing. So which Refusal is reported depends on that order.
Refusal CheckHead(const http_parser& parser, std::span<const HP_THeader> headers,
                  uint64_t body_limit) {
  // Only HTTP/1.0 and HTTP/1.1 pass.
  if (parser.http_major != 1 || parser.http_minor > 1) return Refusal::kVersion;

  const HP_THeader* host = nullptr;
  const HP_THeader* length = nullptr;
  bool coded = false;
  for (const HP_THeader& h : headers) {
    if (EqualsIgnoreAsciiCase(h.name, "Host")) {
      if (host) return Refusal::kBadHost;
      host = &h;
    } else if (EqualsIgnoreAsciiCase(h.name, "Content-Length")) {
      if (length) return Refusal::kConflictingLength;
      length = &h;
    } else if (EqualsIgnoreAsciiCase(h.name, "Transfer-Encoding")) {
      coded = true;
    }
  }
  if (host && !IsValidHost(host->value)) return Refusal::kBadHost;
  if (coded) {
    // Transfer-Encoding in an HTTP/1.0 request is refused, and so is Transfer-Encoding together
    // with Content-Length.
    if (parser.http_minor == 0) return Refusal::kBadTransferCoding;
    if (length) return Refusal::kConflictingLength;
    return CheckCodings(headers);
  }
  if (length) {
    const std::string_view digits = TrimOws(length->value);
    // At most 19 digits: 9999999999999999999 is below 2^64, so the sum below cannot overflow.
    if (!IsDigits(digits) || digits.size() > 19) return Refusal::kBadContentLength;
    uint64_t declared = 0;
    for (char c : digits) declared = declared * 10 + static_cast<uint64_t>(c - '0');
    // A body_limit of 0 means no limit. A declared length equal to the limit passes.
    if (body_limit != 0 && declared > body_limit) return Refusal::kBodyTooLarge;
  }
  return Refusal::kNone;
}

}  // namespace quillmere
