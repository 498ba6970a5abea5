// Glue between http-parser and one connection: feeds bytes, keeps the request's data in an
// HttpRequest and reports each parse event through RequestEvents. Works on plain bytes, so it is
// tested with strings.
#ifndef QUILLMERE_HPSOCKET_REQUEST_PARSER_H
#define QUILLMERE_HPSOCKET_REQUEST_PARSER_H

#include <http_parser.h>

#include <cstddef>
#include <memory>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/http_request.h"
#include "hpsocket/request_syntax.h"

namespace quillmere {

/// Largest request line plus headers; more is HPE_HEADER_OVERFLOW.
inline constexpr uint32_t kMaxHeaderBytes = 80 * 1024;

/// The parse events of one connection. Each returns an En_HP_HttpParseResult value that goes
/// back to http-parser: any non-zero value stops parsing with an error, except that
/// OnHeadersComplete may return HPR_SKIP_BODY or HPR_UPGRADE.
///
/// The events of a request do not depend on how its bytes were split between reads: the request
/// line and the headers are reported together once the head is complete (OnRequestLine, then
/// OnHeader for each line in arrival order, then OnHeadersComplete), and the trailer lines of a
/// chunked body just before the last OnChunkComplete. A request whose head fails to parse thus
/// gets no OnRequestLine and no OnHeader before its error.
class RequestEvents {
 public:
  virtual int OnMessageBegin() = 0;
  virtual int OnRequestLine(const char* method, const char* url) = 0;
  virtual int OnHeader(const char* name, const char* value) = 0;
  virtual int OnHeadersComplete() = 0;
  virtual int OnBody(const char* data, size_t size) = 0;
  virtual int OnChunkHeader(int size) = 0;
  virtual int OnChunkComplete() = 0;
  virtual int OnMessageComplete() = 0;

 protected:
  ~RequestEvents() = default;
};

/// Parses a stream of requests. Threads: one connection's strand only.
///
/// Where http-parser 2.9 is lenient the parser is strict (request_syntax.h): a scanner runs ahead
/// of http-parser over each head and chunked body and stops it before a byte the strict rules
/// refuse, and the framing headers are checked once the head is complete, before any event of the
/// head is reported. Every error comes with the Refusal that answers it. An offer to upgrade to
/// HTTP/2 over cleartext (`Upgrade: h2c`) is declined: the request is an ordinary one.
///
/// The state of a request being parsed (http-parser's, the target and header line received so
/// far) is taken when its first byte arrives and given back when it ends, so a connection
/// between requests holds none; each network thread keeps a few for reuse.
class RequestParser {
 public:
  /// Why Feed returned.
  enum class Outcome {
    kNeedMore,         ///< All bytes consumed, the current request is incomplete or none began.
    kMessageComplete,  ///< A request ended; the next Feed continues after it.
    kUpgrade,          ///< An upgrade request ended (its body read and OnMessageComplete fired);
                       ///< the bytes after it belong to another protocol.
    kError,            ///< A parse error (error()); the stream cannot go on.
  };
  struct Result {
    size_t consumed;
    Outcome outcome;
  };

  RequestParser(HttpRequest& request, RequestEvents& events);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  /// Parses up to `size` bytes; stops after each complete request. After a request that is not
  /// keep-alive any further byte other than CR or LF is HPE_CLOSED_CONNECTION. A request whose
  /// body passes `body_limit` bytes (0: no limit) is refused (Refusal::kBodyTooLarge): at once
  /// when its Content-Length says so, otherwise at the chunk that passes it.
  Result Feed(const char* data, size_t size, uint64_t body_limit = 0);

  /// http-parser errno of the last error (HPE_OK when none) and its description.
  int error() const { return error_; }
  const char* error_description() const;
  /// How the last error is answered (kNone: it is not, see RefusalOfParserError).
  Refusal refusal() const { return refusal_; }

 private:
  static int OnMessageBeginThunk(http_parser* p);
  static int OnUrlThunk(http_parser* p, const char* at, size_t size);
  static int OnHeaderFieldThunk(http_parser* p, const char* at, size_t size);
  static int OnHeaderValueThunk(http_parser* p, const char* at, size_t size);
  static int OnHeadersCompleteThunk(http_parser* p);
  static int OnBodyThunk(http_parser* p, const char* at, size_t size);
  static int OnChunkHeaderThunk(http_parser* p);
  static int OnChunkCompleteThunk(http_parser* p);
  static int OnMessageCompleteThunk(http_parser* p);

  static const http_parser_settings& Settings();
  void CommitHeader();
  size_t StoreHeaders();
  int ReportHeaders(size_t added);
  int Refuse(Refusal refusal, int error);
  void EndRequest();

  struct Progress;
  struct ProgressCache;
  struct ProgressDeleter {
    void operator()(Progress* progress) const;
  };
  using ProgressPtr = std::unique_ptr<Progress, ProgressDeleter>;

  HttpRequest& request_;
  RequestEvents& events_;
  ProgressPtr progress_;  // while a request is being parsed
  int error_ = HPE_OK;
  Refusal refusal_ = Refusal::kNone;
  bool upgrade_complete_ = false;  // an upgrade request has ended; the stream is no longer HTTP
  bool closed_ = false;            // a request that is not keep-alive has ended
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_REQUEST_PARSER_H
