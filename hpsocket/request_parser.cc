#include "hpsocket/request_parser.h"

#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"

namespace quillmere {

struct RequestParser::Progress {
  http_parser parser;
  std::string url;  // the request target received so far
  // The header lines received so far, each name and value ending in a NUL, and where they
  // start; the request copies them in when the head (or the trailer) is complete.
  std::string header_text;
  std::vector<HttpRequest::HeaderAt> header_at;
  std::vector<HP_TCookie> cookies;  // working space for the request's cookie list
  HttpRequest::HeaderAt line{};     // the line being received
  FramingScanner scanner;           // runs ahead of http-parser
  uint64_t body_limit = 0;          // of this Feed; 0 for none
  uint64_t body_bytes = 0;          // of the current request
  int forced_error = HPE_OK;        // an error of ours, reported instead of the callback's
  Refusal forced_refusal = Refusal::kNone;
  bool in_name = false;
  bool in_value = false;
  size_t reported_headers = 0;  // lines already given to OnHeader
};

void RequestParser::ProgressDeleter::operator()(Progress* progress) const {
  delete progress;
}

// A network thread's spare request states: a request's strings and lists keep the room they grew
// to, so parsing a connection's next request allocates nothing. Only states of ordinary size are
// kept.
struct RequestParser::ProgressCache {
  static constexpr size_t kKept = 8;
  static constexpr size_t kMaxKeptBytes = 4096;

  std::vector<ProgressPtr> spare;

  ProgressPtr Take() {
    if (spare.empty()) return ProgressPtr(new Progress);
    ProgressPtr progress = std::move(spare.back());
    spare.pop_back();
    return progress;
  }

  void Give(ProgressPtr progress) {
    Progress& p = *progress;
    if (spare.size() >= kKept || p.url.capacity() + p.header_text.capacity() +
                                         p.header_at.capacity() * sizeof(HttpRequest::HeaderAt) +
                                         p.cookies.capacity() * sizeof(HP_TCookie) >
                                     kMaxKeptBytes) {
      return;  // freed
    }
    if (spare.capacity() == 0) spare.reserve(kKept);
    spare.push_back(std::move(progress));
  }

  static ProgressCache& OfThisThread() {
    thread_local ProgressCache cache;
    return cache;
  }
};

namespace {

RequestParser* Self(http_parser* p) {
  return static_cast<RequestParser*>(p->data);
}

// An offer to switch to HTTP/2 over cleartext, which the engine declines.
bool IsH2cOffer(const char* upgrade) {
  std::string_view value = upgrade;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return EqualsIgnoreAsciiCase(value, "h2c");
}

}  // namespace

RequestParser::RequestParser(HttpRequest& request, RequestEvents& events)
    : request_(request), events_(events) {
  static std::once_flag limit_once;
  std::call_once(limit_once, [] { http_parser_set_max_header_size(kMaxHeaderBytes); });
}

RequestParser::~RequestParser() = default;

const char* RequestParser::error_description() const {
  return http_errno_description(static_cast<http_errno>(error_));
}

void RequestParser::EndRequest() {
  if (progress_) ProgressCache::OfThisThread().Give(std::move(progress_));
}

RequestParser::Result RequestParser::Feed(const char* data, size_t size, uint64_t body_limit) {
  if (closed_) {
    // Debian's http-parser may be built lenient and would read on; a connection whose last
    // request was not keep-alive takes nothing more but line ends.
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != '\r' && data[i] != '\n') {
        error_ = HPE_CLOSED_CONNECTION;
        refusal_ = Refusal::kNone;  // the answer before said "Connection: close"
        return {i, Outcome::kError};
      }
    }
    return {size, Outcome::kNeedMore};
  }
  if (!progress_) {
    // A connection between requests is where http-parser starts anew.
    progress_ = ProgressCache::OfThisThread().Take();
    http_parser_init(&progress_->parser, HTTP_REQUEST);
    progress_->parser.data = this;
    progress_->scanner.Reset();
    progress_->body_bytes = 0;
    progress_->forced_error = HPE_OK;
    progress_->forced_refusal = Refusal::kNone;
  }
  progress_->body_limit = body_limit;

  http_parser* parser = &progress_->parser;
  size_t consumed = 0;
  while (consumed < size) {
    // http-parser gets only what the scanner lets through: it stops before a refused byte, and
    // after a head so that the body's framing is known before it scans on.
    const FramingScanner::Result scan = progress_->scanner.Scan(data + consumed, size - consumed);
    // (No bytes at all would tell http-parser the stream has ended.)
    const size_t parsed = scan.accepted == 0 ? 0
                                             : http_parser_execute(parser, &Settings(),
                                                                   data + consumed, scan.accepted);
    consumed += parsed;
    const int err = HTTP_PARSER_ERRNO(parser);
    if (err == HPE_PAUSED) {
      closed_ = !request_.keep_alive();
      EndRequest();
      return {consumed, Outcome::kMessageComplete};
    }
    if (err != HPE_OK) {
      const Progress& p = *progress_;
      error_ = p.forced_error != HPE_OK ? p.forced_error : err;
      refusal_ = p.forced_refusal != Refusal::kNone ? p.forced_refusal : RefusalOfParserError(err);
      EndRequest();
      return {consumed, Outcome::kError};
    }
    // http-parser flags an upgrade when its headers end but still reads the body it declares;
    // the rest of the stream belongs to the new protocol only once that message has ended.
    if (upgrade_complete_) {
      EndRequest();
      return {consumed, Outcome::kUpgrade};
    }
    if (scan.refusal != Refusal::kNone || scan.accepted == 0) {
      // A byte the strict rules refuse (or, never expected, a scanner that cannot go on).
      refusal_ = scan.refusal != Refusal::kNone ? scan.refusal : Refusal::kMalformed;
      error_ = RefusalErrno(refusal_);
      EndRequest();
      return {consumed, Outcome::kError};
    }
  }
  return {consumed, Outcome::kNeedMore};
}

void RequestParser::CommitHeader() {
  Progress& p = *progress_;
  if (!p.in_name && !p.in_value) return;
  if (!p.in_value) {  // a name without a value
    p.header_text.push_back('\0');
    p.line.value = static_cast<uint32_t>(p.header_text.size());
  }
  p.header_text.push_back('\0');
  p.header_at.push_back(p.line);
  p.in_name = false;
  p.in_value = false;
}

size_t RequestParser::StoreHeaders() {
  Progress& p = *progress_;
  const size_t added = p.header_at.size() - p.reported_headers;
  if (added == 0) return 0;
  request_.AddHeaders(p.header_text, std::span<const HttpRequest::HeaderAt>(p.header_at)
                                         .subspan(p.reported_headers));
  p.reported_headers = p.header_at.size();
  return added;
}

int RequestParser::ReportHeaders(size_t added) {
  if (added == 0) return 0;
  for (const HP_THeader& h : request_.headers().last(added)) {
    if (int r = events_.OnHeader(h.name, h.value)) return r;
  }
  return 0;
}

int RequestParser::Refuse(Refusal refusal, int error) {
  progress_->forced_refusal = refusal;
  progress_->forced_error = error;
  return -1;
}

int RequestParser::OnMessageBeginThunk(http_parser* p) {
  RequestParser* self = Self(p);
  self->request_.Reset();
  Progress& progress = *self->progress_;
  progress.url.clear();
  progress.header_text.clear();
  progress.header_at.clear();
  progress.in_name = false;
  progress.in_value = false;
  progress.reported_headers = 0;
  self->upgrade_complete_ = false;
  return self->events_.OnMessageBegin();
}

int RequestParser::OnUrlThunk(http_parser* p, const char* at, size_t size) {
  RequestParser* self = Self(p);
  self->request_.SetMethod(http_method_str(static_cast<http_method>(p->method)));
  self->progress_->url.append(at, size);
  return 0;
}

int RequestParser::OnHeaderFieldThunk(http_parser* p, const char* at, size_t size) {
  RequestParser* self = Self(p);
  Progress& progress = *self->progress_;
  if (progress.in_value) self->CommitHeader();
  if (!progress.in_name) {
    progress.in_name = true;
    progress.line.name = static_cast<uint32_t>(progress.header_text.size());
  }
  progress.header_text.append(at, size);
  return 0;
}

int RequestParser::OnHeaderValueThunk(http_parser* p, const char* at, size_t size) {
  Progress& progress = *Self(p)->progress_;
  if (!progress.in_value) {
    progress.in_value = true;
    progress.header_text.push_back('\0');  // ends the name
    progress.line.value = static_cast<uint32_t>(progress.header_text.size());
  }
  progress.header_text.append(at, size);
  return 0;
}

int RequestParser::OnHeadersCompleteThunk(http_parser* p) {
  RequestParser* self = Self(p);
  self->CommitHeader();
  const Progress& progress = *self->progress_;
  HttpRequest& request = self->request_;
  if (!request.SetTarget(progress.url, p->method == HTTP_CONNECT, progress.header_text.size(),
                         progress.header_at.size())) {
    return self->Refuse(Refusal::kMalformed, HPE_INVALID_URL);
  }
  const size_t headers = self->StoreHeaders();
  // The framing headers are checked before anything of the head is reported.
  if (const Refusal refusal = CheckHead(*p, request.headers(), progress.body_limit);
      refusal != Refusal::kNone) {
    return self->Refuse(refusal, RefusalErrno(refusal));
  }
  if (int r = self->events_.OnRequestLine(request.method(), progress.url.c_str())) return r;
  if (int r = self->ReportHeaders(headers)) return r;

  // The engine declines an offer to switch to HTTP/2 over cleartext (RFC 9110 lets a server
  // ignore an offered upgrade): the request is answered as the HTTP/1.1 request it also is.
  if (p->upgrade && p->method != HTTP_CONNECT) {
    if (const char* up = request.FindHeader("Upgrade"); up && IsH2cOffer(up)) p->upgrade = 0;
  }
  En_HP_HttpUpgradeType type = HUT_NONE;
  if (p->upgrade) {
    if (p->method == HTTP_CONNECT) {
      type = HUT_HTTP_TUNNEL;
    } else if (const char* up = request.FindHeader("Upgrade");
               up && EqualsIgnoreAsciiCase(up, "WebSocket")) {
      type = HUT_WEB_SOCKET;
    } else {
      type = HUT_UNKNOWN;
    }
  }
  const bool has_length = (p->flags & F_CONTENTLENGTH) && p->content_length != ULLONG_MAX;
  request.SetDecisions(static_cast<USHORT>((p->http_major & 0xFF) | ((p->http_minor & 0xFF) << 8)),
                       http_should_keep_alive(p) != 0, p->upgrade != 0, type,
                       has_length ? p->content_length : 0);
  request.ParseCookies(self->progress_->cookies);

  const int result = self->events_.OnHeadersComplete();
  if (result == HPR_UPGRADE) request.SetUpgrade();
  // A body http-parser reads as chunks is scanned too; one it skips (or a tunnel's) is not.
  const bool skips_body =
      result == HPR_SKIP_BODY || result == HPR_UPGRADE || p->method == HTTP_CONNECT;
  self->progress_->scanner.SetBody((p->flags & F_CHUNKED) != 0 && !skips_body);
  return result;
}

int RequestParser::OnBodyThunk(http_parser* p, const char* at, size_t size) {
  RequestParser* self = Self(p);
  Progress& progress = *self->progress_;
  if (progress.body_limit != 0 && size > progress.body_limit - progress.body_bytes) {
    // The bytes up to the limit still go out, so the events do not depend on how the body was
    // split between reads; the rest is refused.
    const size_t allowed = static_cast<size_t>(progress.body_limit - progress.body_bytes);
    progress.body_bytes = progress.body_limit;
    if (allowed > 0) {
      if (int r = self->events_.OnBody(at, allowed)) return r;
    }
    return self->Refuse(Refusal::kBodyTooLarge, HPE_CB_body);
  }
  progress.body_bytes += size;
  return self->events_.OnBody(at, size);
}

int RequestParser::OnChunkHeaderThunk(http_parser* p) {
  const uint64_t size = p->content_length;
  return Self(p)->events_.OnChunkHeader(size > INT_MAX ? INT_MAX : static_cast<int>(size));
}

int RequestParser::OnChunkCompleteThunk(http_parser* p) {
  RequestParser* self = Self(p);
  self->CommitHeader();  // the last trailer line
  if (int r = self->ReportHeaders(self->StoreHeaders())) return r;
  return self->events_.OnChunkComplete();
}

int RequestParser::OnMessageCompleteThunk(http_parser* p) {
  RequestParser* self = Self(p);
  self->CommitHeader();
  if (int r = self->ReportHeaders(self->StoreHeaders())) return r;
  if (int r = self->events_.OnMessageComplete()) return r;
  if (p->upgrade) {
    // http-parser returns right after this message; what follows is the new protocol's.
    self->upgrade_complete_ = true;
  } else {
    // One request at a time: stop here; the next Feed resumes after this request.
    http_parser_pause(p, 1);
  }
  return 0;
}

const http_parser_settings& RequestParser::Settings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = &OnMessageBeginThunk;
    s.on_url = &OnUrlThunk;
    s.on_header_field = &OnHeaderFieldThunk;
    s.on_header_value = &OnHeaderValueThunk;
    s.on_headers_complete = &OnHeadersCompleteThunk;
    s.on_body = &OnBodyThunk;
    s.on_chunk_header = &OnChunkHeaderThunk;
    s.on_chunk_complete = &OnChunkCompleteThunk;
    s.on_message_complete = &OnMessageCompleteThunk;
    return s;
  }();
  return settings;
}

}  // namespace quillmere
