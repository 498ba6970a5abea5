// The strict request syntax the engine holds clients to where http-parser 2.9 is lenient, and the
// answers to the requests that fail it (or fail http-parser):
//
//   Refusal         why a request is refused: its status, its http-parser errno, a one-line text
//   FramingScanner  a byte scanner run ahead of http-parser over request heads, chunked framing
//                   and trailers
//   CheckHead       the framing headers of a complete head: version, Host, Transfer-Encoding,
//                   Content-Length and the body limit
//   AppendRefusal   the answer to a refused request
//
// These are the engine's own decisions. Lines and bytes that one reader of a request may take as
// framing and another as something else are refused with an answer, never used as a boundary,
// so a front end that passes them on cannot smuggle a second request past it: a header line
// folded onto the one before, whitespace before a header's colon or at the start of the header
// block, a CR not followed by LF, control bytes in the head, a chunk-size or chunk-extension line
// that is not exactly that (a bare LF in it included), chunk data not followed by CR LF, a
// Transfer-Encoding other than a single "chunked" (501 for a coding it does not know), one
// together with Content-Length or in an HTTP/1.0 request, a repeated or malformed Content-Length,
// a repeated or malformed Host, and a version other than HTTP/1.0 and HTTP/1.1 (505). A request
// without Host is accepted whatever its version: simple device clients omit it. Line ends may be
// a bare LF in the head and in trailers (as RFC 9112 allows), but not in chunked framing.
//
// Plain data, no sockets. Threads: the scanner belongs to one request's parse state (its
// connection's strand); the functions are pure.
#ifndef QUILLMERE_HPSOCKET_REQUEST_SYNTAX_H
#define QUILLMERE_HPSOCKET_REQUEST_SYNTAX_H

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hpsocket/HPSocket4C.h"

namespace quillmere {

/// Why a request is refused. Each has a status, the http-parser errno that OnParseError and
/// GetParseErrorCode report for it, and the one line of text its answer carries.
enum class Refusal : uint8_t {
  kNone,                   ///< Not refused, or refused without an answer.
  kMalformed,              ///< 400: not HTTP/1.x as http-parser reads it.
  kBareCr,                 ///< 400: a CR not followed by LF.
  kControlByte,            ///< 400: a control byte (NUL included) in the head.
  kBadHeaderName,          ///< 400: a header name with a space or another byte not allowed.
  kFoldedLine,             ///< 400: a header line starting with a space or a tab.
  kBadChunk,               ///< 400: malformed chunked framing.
  kBadContentLength,       ///< 400: a malformed Content-Length.
  kConflictingLength,      ///< 400: a repeated Content-Length, or one with Transfer-Encoding.
  kBadTransferCoding,      ///< 400: chunked twice, an empty list, or any coding in HTTP/1.0.
  kUnknownTransferCoding,  ///< 501: a transfer coding other than chunked.
  kBadHost,                ///< 400: a repeated Host, or one that is not host[:port].
  kRefusedByApplication,   ///< 400: a parse event's callback refused the request.
  kVersion,                ///< 505: a version other than HTTP/1.0 and HTTP/1.1.
  kHeadTooLarge,           ///< 431: the head passes kMaxHeaderBytes.
  kBodyTooLarge,           ///< 413: the body passes the server's limit.
  kPlainHttpOnTls,         ///< 400: plain HTTP sent to a TLS port.
};

/// The status that answers `refusal` (0 for kNone).
USHORT RefusalStatus(Refusal refusal);
/// The http-parser errno reported for a refusal the engine made itself.
int RefusalErrno(Refusal refusal);
/// The one-line text of the answer, English and Chinese, UTF-8, ending in LF.
std::string_view RefusalText(Refusal refusal);
/// The refusal that answers http-parser's own error `error` (kNone for HPE_OK, and for
/// HPE_CLOSED_CONNECTION: bytes after a request that was not kept alive, whose answer said
/// "Connection: close" and was the last one).
Refusal RefusalOfParserError(int error);

/// Appends the answer to `refusal`: a status line of `version`, Content-Type text/plain (UTF-8),
/// Content-Length, "Connection: close" and the text. Nothing for kNone.
/// Example: AppendRefusal(Refusal::kVersion, HV_1_1, out) appends
/// "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
/// "Content-Length: ...\r\nConnection: close\r\n\r\nHTTP version not supported: ...\n".
void AppendRefusal(Refusal refusal, USHORT version, std::string& out);

/// Scans the bytes of a stream of requests ahead of http-parser: every request head, and the
/// chunked framing and trailers of a chunked body. A body framed by Content-Length (or none) is
/// left to http-parser. The scanner stops after the last byte of a head (so that http-parser
/// parses the head and the body's framing is known, SetBody) and after the last byte of a chunked
/// message; a new request starts with a new scanner (Reset).
class FramingScanner {
 public:
  struct Result {
    size_t accepted;  ///< Bytes http-parser may be given.
    Refusal refusal;  ///< kNone, or why the byte after them is refused.
  };

  /// Scans up to `size` bytes from where the last call stopped.
  Result Scan(const char* data, size_t size);
  /// The head has been parsed: its body is chunked (scanned from here) or not (left to
  /// http-parser).
  void SetBody(bool chunked);
  /// Back to the start of a request.
  void Reset() { *this = FramingScanner(); }

 private:
  enum class State : uint8_t {
    kStart,           // before the request line: empty lines are allowed
    kStartCr,         // a CR there
    kRequestLine,     // in the request line
    kRequestLineCr,   // a CR ending it
    kLineStart,       // at the start of a header (or trailer) line
    kName,            // in a header name
    kValue,           // after the colon
    kValueCr,         // a CR ending the value
    kEndCr,           // a CR starting the empty line that ends the head (or the trailers)
    kHeadDone,        // the head has ended: waits for SetBody
    kOpaque,          // a body that is not chunked: http-parser's
    kChunkSize,       // the first hex digit of a chunk size
    kChunkSizeMore,   // more hex digits
    kChunkBlank,      // blanks after the size: only ";" may follow
    kChunkExtension,  // after ";": up to the CR
    kChunkLineCr,     // the CR ending a chunk-size line
    kChunkData,       // chunk_left_ bytes of data
    kChunkDataCr,     // the CR after the data
    kChunkDataLf,     // the LF after it
    kDone,            // a chunked message has ended
  };

  uint64_t chunk_left_ = 0;
  State state_ = State::kStart;
  bool trailer_ = false;  // header lines are trailer lines
};

/// Checks the framing headers of a complete head, in this order: the version, Host,
/// Transfer-Encoding (its list, with Content-Length, in HTTP/1.0), Content-Length (its form, and
/// `body_limit` when not 0). kNone when they are fine.
Refusal CheckHead(const http_parser& parser, std::span<const HP_THeader> headers,
                  uint64_t body_limit);

/// True when `value` is a valid Host header value: empty, or uri-host [ ":" port ] (RFC 9112
/// 3.2), blanks around it allowed. IsValidHost("example.com:8080") and IsValidHost("[::1]") are
/// true; IsValidHost("a b"), IsValidHost("a/b") and IsValidHost("a:1:2") are false.
bool IsValidHost(std::string_view value);

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_REQUEST_SYNTAX_H
