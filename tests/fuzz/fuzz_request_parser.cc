// The engine's HTTP input path: bytes go through RequestParser the way a connection feeds what it
// reads (going on after each complete request, as if it was answered at once, and handing every
// byte after an upgrade on as raw data). The input is fed whole, one byte at a time and cut at
// pseudo-random points; OPTIONS requests skip their body and PATCH requests are made upgrades, as
// an application may decide in OnHeadersComplete, and bodies are limited to kBodyLimit bytes.
// Checked: the events come in a legal order, each Feed's outcome agrees with them, body and head
// texts stay within what was read and the head limit, the request's getters agree with its
// events, and every split gives exactly the same events, errors and raw bytes. And the strict
// framing rules: every head that reaches the application is HTTP/1.0 or 1.1, its header (and
// trailer) names are tokens and its values field text, it has at most one Host (a valid one), not
// both Content-Length and Transfer-Encoding, a Transfer-Encoding only of one "chunked", and a
// body within the limit; an h2c offer is never an upgrade; every error but the bytes after a
// request that is not kept alive is answered, with 400, 413, 431, 501 or 505.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hpsocket/request_parser.h"
#include "tests/fuzz/fuzz_check.h"
#include "text/ascii.h"
#include "text/http_syntax.h"

namespace quillmere {
namespace {

constexpr uint64_t kBodyLimit = 256;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Records the events as text (body pieces joined, so splits compare equal) and checks their order.
class Checker : public RequestEvents {
 public:
  explicit Checker(const HttpRequest& request) : request_(request) {}

  std::vector<std::string> events;
  size_t body_bytes = 0;  // over all requests

  int OnMessageBegin() override {
    FUZZ_CHECK(state_ == State::kIdle);
    state_ = State::kBegun;
    head_bytes_ = 0;
    message_body_ = 0;
    chunked_ = false;
    return Add("begin");
  }
  int OnRequestLine(const char* method, const char* url) override {
    FUZZ_CHECK(state_ == State::kBegun);
    state_ = State::kLine;
    const std::string_view url_text = url;
    head_bytes_ += url_text.size();
    // Every URL field present is a piece of the request target.
    for (int f = 0; f < HUF_MAX; ++f) {
      const std::string_view field = request_.url_field(f);
      FUZZ_CHECK(((request_.url_field_set() >> f) & 1) != 0 || field.empty());
      FUZZ_CHECK(url_text.find(field) != std::string_view::npos);
    }
    FUZZ_CHECK(request_.url_field(HUF_MAX) == nullptr);
    return Add(std::string("line ") + method + " " + url);
  }
  int OnHeader(const char* name, const char* value) override {
    if (state_ == State::kLine || state_ == State::kHeader) {
      state_ = State::kHeader;
    } else {
      FUZZ_CHECK(state_ == State::kLastChunk || state_ == State::kTrailer);
      state_ = State::kTrailer;
    }
    head_bytes_ += std::string_view(name).size() + std::string_view(value).size();
    FUZZ_CHECK(head_bytes_ <= kMaxHeaderBytes);
    FUZZ_CHECK(request_.FindHeader(name) != nullptr);
    FUZZ_CHECK(IsHttpToken(name));
    FUZZ_CHECK(IsHttpFieldText(value));
    return Add(std::string("header ") + name + ": " + value);
  }
  int OnHeadersComplete() override {
    FUZZ_CHECK(state_ == State::kLine || state_ == State::kHeader);
    state_ = State::kHeadersDone;
    skip_body_ = false;
    CheckFraming();
    for (const HP_TCookie& c : request_.cookies()) {
      const std::string_view name = c.name;
      const std::string_view value = c.value;
      FUZZ_CHECK(!name.empty());
      FUZZ_CHECK(name.find(';') == std::string_view::npos);
      FUZZ_CHECK(value.find(';') == std::string_view::npos);
      FUZZ_CHECK(!IsBlank(name.front()) && !IsBlank(name.back()));
      FUZZ_CHECK(value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
      FUZZ_CHECK(request_.FindCookie(name) != nullptr);
    }
    Add("headers");
    // The application's other answers, chosen by method so that every split chooses alike:
    // OPTIONS skips its body, PATCH is made an upgrade.
    const std::string_view method = request_.method();
    if (method == "OPTIONS") {
      skip_body_ = true;
      return HPR_SKIP_BODY;
    }
    return method == "PATCH" ? HPR_UPGRADE : HPR_OK;
  }
  int OnBody(const char* data, size_t size) override {
    FUZZ_CHECK(size > 0);
    if (state_ == State::kHeadersDone || state_ == State::kBody) {
      FUZZ_CHECK(!chunked_);
      state_ = State::kBody;
    } else {
      FUZZ_CHECK(state_ == State::kChunk || state_ == State::kChunkBody);
      state_ = State::kChunkBody;
      chunk_left_ -= static_cast<int64_t>(size);
      FUZZ_CHECK(chunk_left_ >= 0);
    }
    body_bytes += size;
    message_body_ += size;
    FUZZ_CHECK(message_body_ <= kBodyLimit);
    if (!events.empty() && events.back().rfind("body ", 0) == 0) {
      events.back().append(data, size);
      return 0;
    }
    return Add("body " + std::string(data, size));
  }
  int OnChunkHeader(int size) override {
    FUZZ_CHECK(state_ == State::kHeadersDone || state_ == State::kChunkDone);
    FUZZ_CHECK(size >= 0);
    chunked_ = true;
    state_ = size == 0 ? State::kLastChunk : State::kChunk;
    chunk_left_ = size;
    return Add("chunk " + std::to_string(size));
  }
  int OnChunkComplete() override {
    if (state_ == State::kLastChunk || state_ == State::kTrailer) {
      state_ = State::kChunksEnded;
    } else {
      FUZZ_CHECK(state_ == State::kChunkBody);
      FUZZ_CHECK(chunk_left_ == 0);
      state_ = State::kChunkDone;
    }
    return Add("chunk-done");
  }
  int OnMessageComplete() override {
    if (skip_body_) {
      FUZZ_CHECK(state_ == State::kHeadersDone);
    } else if (chunked_) {
      FUZZ_CHECK(state_ == State::kChunksEnded);
    } else {
      FUZZ_CHECK(state_ == State::kHeadersDone || state_ == State::kBody);
      // A declared length is read in full (a CONNECT or other upgrade request skips its body).
      FUZZ_CHECK(request_.upgrade() || message_body_ == request_.content_length());
    }
    state_ = State::kIdle;
    return Add("complete");
  }

  bool idle() const { return state_ == State::kIdle; }

 private:
  enum class State {
    kIdle,
    kBegun,
    kLine,
    kHeader,
    kHeadersDone,
    kBody,
    kChunk,
    kChunkBody,
    kChunkDone,
    kLastChunk,
    kTrailer,
    kChunksEnded,
  };

  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

  // What reaches the application has framing no two readers can take differently.
  void CheckFraming() const {
    const USHORT version = request_.version();
    FUZZ_CHECK(version == HV_1_1 || version == HV_1_0);
    size_t hosts = 0;
    size_t lengths = 0;
    size_t codings = 0;
    size_t chunked = 0;
    for (const HP_THeader& h : request_.headers()) {
      if (EqualsIgnoreAsciiCase(h.name, "Host")) {
        ++hosts;
        FUZZ_CHECK(IsValidHost(h.value));
      } else if (EqualsIgnoreAsciiCase(h.name, "Content-Length")) {
        ++lengths;
      } else if (EqualsIgnoreAsciiCase(h.name, "Transfer-Encoding")) {
        ++codings;
        std::string_view list = h.value;
        // Only "chunked", once, with nothing but blanks and empty list elements around it.
        while (!list.empty()) {
          const size_t comma = list.find(',');
          const std::string_view element = Trim(list.substr(0, comma));
          list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
          if (element.empty()) continue;
          FUZZ_CHECK(EqualsIgnoreAsciiCase(element, "chunked"));
          ++chunked;
        }
      }
    }
    FUZZ_CHECK(hosts <= 1);
    FUZZ_CHECK(lengths <= 1);
    FUZZ_CHECK(codings == 0 || (chunked == 1 && lengths == 0));
    FUZZ_CHECK(codings == 0 || version == HV_1_1);
    FUZZ_CHECK(request_.content_length() <= kBodyLimit);
    if (const char* up = request_.FindHeader("Upgrade");
        up && EqualsIgnoreAsciiCase(Trim(up), "h2c")) {
      FUZZ_CHECK(!request_.upgrade());
    }
  }

  int Add(std::string event) {
    events.push_back(std::move(event));
    return 0;
  }

  const HttpRequest& request_;
  State state_ = State::kIdle;
  size_t head_bytes_ = 0;
  uint64_t message_body_ = 0;
  int64_t chunk_left_ = 0;
  bool chunked_ = false;
  bool skip_body_ = false;  // OnHeadersComplete answered HPR_SKIP_BODY
};

// Feeds `input` in pieces of the given lengths (the last piece takes the rest); returns the
// events, with "error <n>" or "upgrade" and "raw <bytes>" where parsing stopped that way.
std::vector<std::string> Run(std::string_view input, const std::vector<size_t>& lengths) {
  HttpRequest request;
  Checker checker(request);
  RequestParser parser(request, checker);
  std::string raw;
  bool upgraded = false;
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    const size_t length =
        i < lengths.size() ? std::min(lengths[i], input.size() - at) : input.size() - at;
    std::string_view piece = input.substr(at, length);
    at += length;
    if (upgraded) {
      raw.append(piece);
      continue;
    }
    while (!piece.empty()) {
      const RequestParser::Result r = parser.Feed(piece.data(), piece.size(), kBodyLimit);
      FUZZ_CHECK(r.consumed <= piece.size());
      piece.remove_prefix(r.consumed);
      switch (r.outcome) {
        case RequestParser::Outcome::kNeedMore:
          FUZZ_CHECK(piece.empty());
          break;
        case RequestParser::Outcome::kMessageComplete:
          FUZZ_CHECK(checker.idle() && checker.events.back() == "complete");
          break;
        case RequestParser::Outcome::kUpgrade:
          FUZZ_CHECK(checker.idle() && checker.events.back() == "complete");
          FUZZ_CHECK(request.upgrade());
          checker.events.push_back("upgrade");
          upgraded = true;
          raw.append(piece);
          piece = {};
          break;
        case RequestParser::Outcome::kError:
          FUZZ_CHECK(parser.error() != HPE_OK && parser.error() != HPE_PAUSED);
          // Every error is answered, but bytes after a request whose answer was the last.
          FUZZ_CHECK((parser.refusal() == Refusal::kNone) ==
                     (parser.error() == HPE_CLOSED_CONNECTION));
          if (parser.refusal() != Refusal::kNone) {
            const USHORT status = RefusalStatus(parser.refusal());
            FUZZ_CHECK(status == 400 || status == 413 || status == 431 || status == 501 ||
                       status == 505);
          }
          checker.events.push_back("error " + std::to_string(parser.error()) + " " +
                                   std::to_string(static_cast<int>(parser.refusal())));
          FUZZ_CHECK(checker.body_bytes <= input.size());
          return checker.events;
      }
    }
  }
  if (upgraded) checker.events.push_back("raw " + raw);
  FUZZ_CHECK(checker.body_bytes <= input.size());
  return checker.events;
}

uint64_t Hash(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace
}  // namespace quillmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillmere::Run;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> whole = Run(input, {});

  // Pseudo-random cuts: mostly short pieces, now and then a long one.
  uint64_t state = quillmere::Hash(input) | 1;
  std::vector<size_t> cuts;
  for (size_t total = 0; total < size;) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const size_t length = 1 + ((state & 7) == 0 ? state % size : state % 16);
    cuts.push_back(length);
    total += length;
  }
  FUZZ_CHECK(Run(input, cuts) == whole);

  if (size <= 1024) {
    const std::vector<size_t> bytes(size, 1);
    FUZZ_CHECK(Run(input, bytes) == whole);
  }
  return 0;
}
