// RequestParser and AppendResponseHead on plain strings: the parse events of whole and split
// input, pipelined requests, limits, and the bytes of a response head.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hpsocket/http_response.h"
#include "hpsocket/request_parser.h"

namespace quillmere {
namespace {

// Records events as text; answers every request at once (as an application would).
class Recording : public RequestEvents {
 public:
  std::vector<std::string> events;
  int OnMessageBegin() override { return Add("begin"); }
  int OnRequestLine(const char* method, const char* url) override {
    return Add(std::string("line ") + method + " " + url);
  }
  int OnHeader(const char* name, const char* value) override {
    return Add(std::string("header ") + name + ": " + value);
  }
  int OnHeadersComplete() override { return Add("headers"); }
  int OnBody(const char* data, size_t size) override {
    // Body pieces are joined so that split input compares equal.
    if (!events.empty() && events.back().rfind("body ", 0) == 0) {
      events.back().append(data, size);
      return 0;
    }
    return Add("body " + std::string(data, size));
  }
  int OnChunkHeader(int size) override { return Add("chunk " + std::to_string(size)); }
  int OnChunkComplete() override { return Add("chunk-done"); }
  int OnMessageComplete() override { return Add("complete"); }

 private:
  int Add(std::string e) {
    events.push_back(std::move(e));
    return 0;
  }
};

// Feeds `pieces` one after another, continuing after each complete request; returns the
// events plus "error <n>" when parsing stopped that way, or "upgrade" followed by
// "raw <bytes>" with every byte after the upgrade request, as a connection hands them on.
std::vector<std::string> FeedAll(const std::vector<std::string>& pieces) {
  HttpRequest request;
  Recording events;
  RequestParser parser(request, events);
  bool upgraded = false;
  std::string raw;
  for (const std::string& piece : pieces) {
    size_t at = 0;
    if (upgraded) {
      raw += piece;
      continue;
    }
    while (at < piece.size()) {
      const auto r = parser.Feed(piece.data() + at, piece.size() - at);
      at += r.consumed;
      if (r.outcome == RequestParser::Outcome::kError) {
        events.events.push_back("error " + std::to_string(parser.error()));
        return events.events;
      }
      if (r.outcome == RequestParser::Outcome::kUpgrade) {
        events.events.push_back("upgrade");
        upgraded = true;
        raw.append(piece, at);
        break;
      }
    }
  }
  if (!raw.empty()) events.events.push_back("raw " + raw);
  return events.events;
}

// `sample` fed whole, cut in two at every offset, and one byte at a time: the same events.
// Returns the events of the whole sample.
std::vector<std::string> ExpectSameEventsWhateverTheSplit(const std::string& sample) {
  const auto whole = FeedAll({sample});
  for (size_t cut = 1; cut < sample.size(); ++cut) {
    EXPECT_EQ(FeedAll({sample.substr(0, cut), sample.substr(cut)}), whole)
        << "cut at " << cut << " of " << ::testing::PrintToString(sample);
  }
  std::vector<std::string> bytes;
  for (char c : sample) bytes.emplace_back(1, c);
  EXPECT_EQ(FeedAll(bytes), whole) << "byte by byte: " << ::testing::PrintToString(sample);
  return whole;
}

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

TEST(RequestParser, SplitAtEveryOffsetGivesTheSameEvents) {
  const std::string samples[] = {
      // A body by Content-Length.
      "POST /a?b=c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      // Chunked with a trailer.
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n",
      // Two pipelined requests.
      "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nA: b\r\n\r\n",
      // A header value split over the folding rules is kept as sent.
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\nEmpty:\r\n\r\n",
  };
  for (const std::string& sample : samples) {
    const auto whole = ExpectSameEventsWhateverTheSplit(sample);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), "complete") << sample;
  }
}

TEST(RequestParser, HeadEventsBeforeAnErrorDoNotDependOnTheSplit) {
  const struct {
    std::string sample;
    std::vector<std::string> expected;
  } cases[] = {
      // A bad byte in the first header name: the request line was not yet reported.
      {"GET / HTTP/1.1\r\nA\x01", {"begin", "error " + std::to_string(HPE_INVALID_HEADER_TOKEN)}},
      // A bad byte in the name after a complete header line: that line was not yet reported.
      {"GET / HTTP/1.1\r\nX: 1\r\nB\x01",
       {"begin", "error " + std::to_string(HPE_INVALID_HEADER_TOKEN)}},
      // A bad trailer name: the trailer lines before it are not reported either.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\nU\x01",
       {"begin", "line POST /", "header Transfer-Encoding: chunked", "headers", "chunk 0",
        "error " + std::to_string(HPE_INVALID_HEADER_TOKEN)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpectSameEventsWhateverTheSplit(c.sample), c.expected)
        << ::testing::PrintToString(c.sample);
  }
  // The reproducer as found: one header byte, then the end of the input.
  ExpectSameEventsWhateverTheSplit(FromHex("474554202f20485454502f312e310d0a41"));
}

TEST(RequestParser, UpgradeTakesEffectAfterItsMessageWhateverTheSplit) {
  const struct {
    const char* why;
    std::string sample;
    std::vector<std::string> expected;
  } cases[] = {
      {"a WebSocket upgrade whose body is request body, not upgraded data",
       FromHex("474554202f20485454502f312e310d0a557067726164653a20776562736f636b65740d0a436f6e6e"
               "656374696f6e3a20557067726164650d0a436f6e74656e742d4c656e6774683a20330d0a0d0a6162"
               "63"),
       {"begin", "line GET /", "header Upgrade: websocket", "header Connection: Upgrade",
        "header Content-Length: 3", "headers", "body abc", "complete", "upgrade"}},
      {"bare LF line ends and a body still one byte short: no upgrade yet",
       "GET / HTTP/1.1\nContent-Length:3\nUpgrade:e\nConnection:Upgrade\n\nr",
       {"begin", "line GET /", "header Content-Length: 3", "header Upgrade: e",
        "header Connection: Upgrade", "headers", "body r"}},
      {"only the bytes after the body go to the new protocol",
       "GET / HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\nContent-Length: 2\r\n\r\nabRAW",
       {"begin", "line GET /", "header Upgrade: x", "header Connection: upgrade",
        "header Content-Length: 2", "headers", "body ab", "complete", "upgrade", "raw RAW"}},
      {"a chunked body is read to its end first",
       "GET / HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n0\r\n\r\nRAW",
       {"begin", "line GET /", "header Upgrade: x", "header Connection: upgrade",
        "header Transfer-Encoding: chunked", "headers", "chunk 1", "body a", "chunk-done",
        "chunk 0", "chunk-done", "complete", "upgrade", "raw RAW"}},
      {"without a body the upgrade follows the head",
       "GET / HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nRAW",
       {"begin", "line GET /", "header Upgrade: x", "header Connection: upgrade", "headers",
        "complete", "upgrade", "raw RAW"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpectSameEventsWhateverTheSplit(c.sample), c.expected) << c.why;
  }
}

TEST(RequestParser, StopsAfterEachRequest) {
  HttpRequest request;
  Recording events;
  RequestParser parser(request, events);
  const std::string two = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
  auto r = parser.Feed(two.data(), two.size());
  EXPECT_EQ(r.outcome, RequestParser::Outcome::kMessageComplete);
  EXPECT_EQ(r.consumed, two.size() / 2);
  EXPECT_STREQ(request.url_field(HUF_PATH), "/1") << "the first request stays readable";
  r = parser.Feed(two.data() + r.consumed, two.size() - r.consumed);
  EXPECT_EQ(r.outcome, RequestParser::Outcome::kMessageComplete);
  EXPECT_STREQ(request.url_field(HUF_PATH), "/2");
}

TEST(RequestParser, ErrorsAndLimits) {
  const struct {
    const char* why;
    std::vector<std::string> input;
    std::string last;
  } cases[] = {
      {"unknown method",
       {"BREW / HTTP/1.1\r\n\r\n"},
       "error " + std::to_string(HPE_INVALID_METHOD)},
      {"bytes after a request that is not keep-alive",
       {"GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
       "error " + std::to_string(HPE_CLOSED_CONNECTION)},
      {"line ends after it are tolerated", {"GET / HTTP/1.0\r\n\r\n\r\n\r\n"}, "complete"},
      {"headers over 80 KiB",
       {"GET / HTTP/1.1\r\nX: " + std::string(81 * 1024, 'a') + "\r\n\r\n"},
       "error " + std::to_string(HPE_HEADER_OVERFLOW)},
      {"headers just under 80 KiB",
       {"GET / HTTP/1.1\r\nX: " + std::string(79 * 1024, 'a') + "\r\n\r\n"},
       "complete"},
      {"a CONNECT target that is not host:port",
       {"CONNECT /path HTTP/1.1\r\n\r\n"},
       "error " + std::to_string(HPE_INVALID_URL)},
      {"an upgrade ends HTTP", {"CONNECT h:1 HTTP/1.1\r\n\r\nraw"}, "raw raw"},
  };
  for (const auto& c : cases) {
    const auto events = FeedAll(c.input);
    ASSERT_FALSE(events.empty()) << c.why;
    EXPECT_EQ(events.back(), c.last) << c.why;
  }
}

TEST(RequestParser, DecisionsAtHeadersComplete) {
  HttpRequest request;
  Recording events;
  RequestParser parser(request, events);
  const std::string text =
      "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nab";
  parser.Feed(text.data(), text.size());
  EXPECT_TRUE(request.keep_alive());
  EXPECT_EQ(request.version(), HV_1_0);
  EXPECT_EQ(request.content_length(), 2u);
  EXPECT_STREQ(request.method(), "POST");
  EXPECT_FALSE(request.upgrade());
}

// Feeds `input` whole, going on after each complete request; returns the events and the refusal
// that ended parsing (kNone when none did).
struct Fed {
  std::vector<std::string> events;
  Refusal refusal = Refusal::kNone;
  int error = HPE_OK;
  bool upgrade = false;
};
Fed FeedWhole(std::string_view input, uint64_t body_limit = 0) {
  HttpRequest request;
  Recording events;
  RequestParser parser(request, events);
  Fed fed;
  while (!input.empty()) {
    const auto r = parser.Feed(input.data(), input.size(), body_limit);
    input.remove_prefix(r.consumed);
    if (r.outcome == RequestParser::Outcome::kError) {
      fed.refusal = parser.refusal();
      fed.error = parser.error();
      break;
    }
    if (r.outcome == RequestParser::Outcome::kUpgrade) {
      fed.upgrade = true;
      break;
    }
  }
  fed.events = std::move(events.events);
  return fed;
}

bool Has(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

// Each is followed by a marker request that must never be parsed: the refused bytes are never
// used as a boundary, whichever reading of them a front end took.
TEST(RequestParser, StrictFramingRefusesWhatHttpParserWouldTake) {
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* why;
    std::string input;
    Refusal refusal;
  } cases[] = {
      {"a blank before a Content-Length's colon",
       "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", Refusal::kBadHeaderName},
      {"a blank before a Transfer-Encoding's colon",
       "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Refusal::kBadHeaderName},
      {"a tab in a header name", "GET / HTTP/1.1\r\nX\t: 1\r\n\r\n", Refusal::kBadHeaderName},
      {"a folded Transfer-Encoding",
       "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Refusal::kFoldedLine},
      {"a line folded with a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", Refusal::kFoldedLine},
      {"a header block starting with a blank",
       "POST / HTTP/1.1\r\n Host: x\r\nContent-Length: 3\r\n\r\nabc", Refusal::kFoldedLine},
      {"a bare LF in a chunk extension", chunked + "3;a\nb\r\nabc\r\n0\r\n\r\n",
       Refusal::kBadChunk},
      {"a bare LF after a chunk size", chunked + "3\nabc\r\n0\r\n\r\n", Refusal::kBadChunk},
      {"a blank after a chunk size without an extension", chunked + "3 \r\nabc\r\n0\r\n\r\n",
       Refusal::kBadChunk},
      {"a control byte in a chunk extension", chunked + "3;a\x01\r\nabc\r\n0\r\n\r\n",
       Refusal::kBadChunk},
      {"a negative chunk size", chunked + "-3\r\nabc\r\n0\r\n\r\n", Refusal::kBadChunk},
      {"a chunk size with 0x", chunked + "0x3\r\nabc\r\n0\r\n\r\n", Refusal::kBadChunk},
      {"a chunk size past 64 bits", chunked + "1ffffffffffffffff\r\n", Refusal::kBadChunk},
      {"chunk data longer than its size", chunked + "3\r\nabcXX\r\n0\r\n\r\n", Refusal::kBadChunk},
      {"chunk data ended by a bare LF", chunked + "3\r\nabc\n0\r\n\r\n", Refusal::kBadChunk},
      {"a folded trailer", chunked + "0\r\nT: 1\r\n x\r\n\r\n", Refusal::kFoldedLine},
      {"a blank before a trailer's colon", chunked + "0\r\nT : 1\r\n\r\n", Refusal::kBadHeaderName},
      {"an unknown coding before chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: x, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Refusal::kUnknownTransferCoding},
      {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       Refusal::kUnknownTransferCoding},
      {"chunked twice in one list",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       Refusal::kBadTransferCoding},
      {"chunked twice in two lines",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       Refusal::kBadTransferCoding},
      {"an empty Transfer-Encoding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n",
       Refusal::kBadTransferCoding},
      {"a control byte before chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: \x0b"
       "chunked\r\n\r\n0\r\n\r\n",
       Refusal::kControlByte},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Refusal::kBadTransferCoding},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
       "0\r\n\r\n",
       Refusal::kConflictingLength},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n"
       "0\r\n\r\n",
       Refusal::kConflictingLength},
      {"two equal Content-Lengths",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       Refusal::kConflictingLength},
      {"a Content-Length list", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc",
       Refusal::kBadContentLength},
      {"a signed Content-Length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc",
       Refusal::kBadContentLength},
      {"a negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       Refusal::kBadContentLength},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Refusal::kVersion},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", Refusal::kVersion},
      {"no version at all (HTTP/0.9)", "GET /\r\n\r\n", Refusal::kVersion},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Refusal::kBadHost},
      {"two equal Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", Refusal::kBadHost},
      {"a Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::kBadHost},
      {"a Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::kBadHost},
      {"a Host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", Refusal::kBadHost},
      {"a Host with two ports", "GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n", Refusal::kBadHost},
      {"a bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Refusal::kBareCr},
      {"a bare CR ending the request line", "GET / HTTP/1.1\rX: a\r\n\r\n", Refusal::kBareCr},
      {"a bare CR before the end of the head", "GET / HTTP/1.1\r\nX: a\r\n\rY", Refusal::kBareCr},
      {"a NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27),
       Refusal::kControlByte},
      {"a NUL in a name", std::string("GET / HTTP/1.1\r\nX\0: a\r\n\r\n", 25),
       Refusal::kControlByte},
      {"a tab in the request target", "GET /\t HTTP/1.1\r\n\r\n", Refusal::kControlByte},
      {"a DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", Refusal::kControlByte},
      {"an unknown method", "BREW / HTTP/1.1\r\n\r\n", Refusal::kMalformed},
      {"a head over 80 KiB", "GET / HTTP/1.1\r\nX: " + std::string(81 * 1024, 'a') + "\r\n\r\n",
       Refusal::kHeadTooLarge},
  };
  const std::string marker = "GET /marker HTTP/1.1\r\n\r\n";
  for (const auto& c : cases) {
    const Fed fed = FeedWhole(c.input + marker);
    EXPECT_EQ(fed.refusal, c.refusal) << c.why;
    EXPECT_NE(fed.error, HPE_OK) << c.why;
    EXPECT_FALSE(Has(fed.events, "line GET /marker")) << c.why;
    EXPECT_FALSE(Has(fed.events, "complete")) << c.why << ": never used as a boundary";
    if (c.input.size() < 1024) ExpectSameEventsWhateverTheSplit(c.input + marker);
  }
}

TEST(RequestParser, StrictFramingAcceptsWhatIsValid) {
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* why;
    std::string input;
  } cases[] = {
      {"bare LF line ends in the head", "GET / HTTP/1.1\nHost: x\nX: 1\n\n"},
      {"no Host in HTTP/1.1 (simple device clients omit it)", "GET / HTTP/1.1\r\n\r\n"},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
      {"a Host with a port", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n"},
      {"an IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:12345\r\n\r\n"},
      {"a percent-encoded Host", "GET / HTTP/1.1\r\nHost: a%41b\r\n\r\n"},
      {"empty lines before the request line", "\r\n\nGET / HTTP/1.1\r\n\r\n"},
      {"GBK and tabs in a value", "GET / HTTP/1.1\r\nX: \xC4\xE3\tb\r\n\r\n"},
      {"raw UTF-8 in the target", "GET /\xE4\xBD\xA0 HTTP/1.1\r\n\r\n"},
      {"a Content-Length with leading zeros and blanks",
       "POST / HTTP/1.1\r\nContent-Length:  003 \r\n\r\nabc"},
      {"chunked in capitals", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
      {"chunk extensions with blanks and quotes",
       chunked + "3 ; a = b\r\nabc\r\n2;q=\"x y\"\r\nde\r\n0\r\n\r\n"},
      {"a chunk size with leading zeros and capitals", chunked + "00A\r\n0123456789\r\n0\r\n\r\n"},
      {"trailers", chunked + "1\r\na\r\n0\r\nT: 1\r\nU: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Fed fed = FeedWhole(c.input + "GET /marker HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fed.refusal, Refusal::kNone) << c.why;
    EXPECT_EQ(fed.error, HPE_OK) << c.why;
    EXPECT_TRUE(Has(fed.events, "line GET /marker")) << c.why;
    ExpectSameEventsWhateverTheSplit(c.input + "GET /marker HTTP/1.1\r\n\r\n");
  }
}

TEST(RequestParser, AnH2cUpgradeIsDeclinedAndOtherUpgradesStay) {
  const std::string h2c =
      "GET /m HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
  HttpRequest request;
  Recording events;
  RequestParser parser(request, events);
  auto r = parser.Feed(h2c.data(), h2c.size());
  EXPECT_EQ(r.outcome, RequestParser::Outcome::kMessageComplete) << "an ordinary request";
  EXPECT_FALSE(request.upgrade());
  EXPECT_EQ(request.upgrade_type(), HUT_NONE);
  EXPECT_TRUE(request.keep_alive());
  r = parser.Feed(h2c.data() + r.consumed, h2c.size() - r.consumed);
  EXPECT_EQ(r.outcome, RequestParser::Outcome::kMessageComplete) << "HTTP/1.1 goes on after it";
  EXPECT_STREQ(request.url_field(HUF_PATH), "/next");

  for (const char* upgrade : {"websocket", "foo", "h2c, foo"}) {
    const Fed fed = FeedWhole(std::string("GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: ") +
                              upgrade + "\r\n\r\nraw");
    EXPECT_TRUE(fed.upgrade) << upgrade;
  }
}

TEST(RequestParser, ABodyOverTheLimitIsRefusedBeforeItIsRead) {
  const uint64_t limit = 10;
  Fed fed = FeedWhole("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789A", limit);
  EXPECT_EQ(fed.refusal, Refusal::kBodyTooLarge);
  EXPECT_EQ(RefusalStatus(fed.refusal), 413);
  EXPECT_EQ(fed.error, HPE_CB_headers_complete);
  EXPECT_EQ(fed.events, std::vector<std::string>({"begin"}))
      << "refused at the head: no events of it, no body";

  fed = FeedWhole("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", limit);
  EXPECT_EQ(fed.refusal, Refusal::kNone) << "exactly the limit";
  EXPECT_TRUE(Has(fed.events, "complete"));

  // A chunked body is refused at the chunk that passes the limit, after the bytes up to it,
  // however the body was split between reads.
  const std::string chunked =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n";
  fed = FeedWhole(chunked, limit);
  EXPECT_EQ(fed.refusal, Refusal::kBodyTooLarge);
  EXPECT_EQ(fed.error, HPE_CB_body);
  EXPECT_TRUE(Has(fed.events, "body abcdef"));
  EXPECT_TRUE(Has(fed.events, "body ghij")) << "up to the limit";
  EXPECT_FALSE(Has(fed.events, "complete"));
  HttpRequest request;
  Recording bytewise;
  RequestParser parser(request, bytewise);
  for (const char c : chunked) {
    if (parser.Feed(&c, 1, limit).outcome == RequestParser::Outcome::kError) break;
  }
  EXPECT_EQ(bytewise.events, fed.events) << "fed a byte at a time";
  EXPECT_EQ(parser.refusal(), Refusal::kBodyTooLarge);
}

TEST(AppendRefusal, StatusTextAndClose) {
  std::string out;
  AppendRefusal(Refusal::kUnknownTransferCoding, HV_1_1, out);
  const std::string text(RefusalText(Refusal::kUnknownTransferCoding));
  EXPECT_EQ(out,
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line";
  EXPECT_EQ(text.back(), '\n');
  for (const Refusal r : {Refusal::kMalformed, Refusal::kBodyTooLarge, Refusal::kHeadTooLarge,
                          Refusal::kVersion, Refusal::kPlainHttpOnTls}) {
    EXPECT_EQ(std::count(RefusalText(r).begin(), RefusalText(r).end(), '\n'), 1);
  }
  EXPECT_EQ(RefusalStatus(Refusal::kBodyTooLarge), 413);
  EXPECT_EQ(RefusalStatus(Refusal::kHeadTooLarge), 431);
  EXPECT_EQ(RefusalStatus(Refusal::kVersion), 505);
  out.clear();
  AppendRefusal(Refusal::kNone, HV_1_1, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(RefusalOfParserError(HPE_CLOSED_CONNECTION), Refusal::kNone)
      << "after Connection: close the answer before was the last";
}

TEST(AppendResponseHead, Examples) {
  const HP_THeader te[] = {{"Transfer-Encoding", "chunked"}};
  const struct {
    const char* why;
    ResponseHead head;
    std::string expected;
  } cases[] = {
      {"defaults",
       {HV_1_1, 200, nullptr, nullptr, 0, 5, true},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 and close",
       {HV_1_0, 302, nullptr, nullptr, 0, 0, false},
       "HTTP/1.0 302 Move temporarily\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"Transfer-Encoding suppresses Content-Length",
       {HV_1_1, 200, "OK", te, 1, 9, true},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendResponseHead(c.head, out)) << c.why;
    EXPECT_EQ(out, c.expected) << c.why;
  }
  std::string out = "kept";
  ResponseHead bad;
  bad.reason = "OK\n";
  EXPECT_FALSE(AppendResponseHead(bad, out));
  EXPECT_EQ(out, "kept") << "nothing appended on refusal";
}

TEST(AppendResponseHead, RefusesNamesThatAreNotTokensAndControlBytes) {
  const struct {
    const char* why;
    HP_THeader header;
    const char* reason;
    bool accepted;
  } cases[] = {
      {"every token mark, digit and letter", {"!#$%&'*+-.^_`|~09azAZ", "v"}, nullptr, true},
      {"GBK, blanks and tabs in a value", {"X", "\xC4\xE3 a\tb"}, nullptr, true},
      {"an empty or null value is sent empty", {"X", nullptr}, nullptr, true},
      {"a GBK reason", {"X", ""}, "\xB3\xC9\xB9\xA6", true},
      {"a trailing blank makes a second Content-Length", {"Content-Length ", "7"}, nullptr, false},
      {"a leading blank", {" X", "1"}, nullptr, false},
      {"a blank inside", {"X Y", "1"}, nullptr, false},
      {"a colon", {"X:", "1"}, nullptr, false},
      {"a separator", {"(X)", "1"}, nullptr, false},
      {"a double quote", {"\"X\"", "1"}, nullptr, false},
      {"an empty name", {"", "1"}, nullptr, false},
      {"a null name", {nullptr, "1"}, nullptr, false},
      {"a control byte in a name", {"X\x01", "1"}, nullptr, false},
      {"DEL in a name", {"X\x7F", "1"}, nullptr, false},
      {"a GBK name", {"\xC4\xE3", "1"}, nullptr, false},
      {"LF in a name", {"X\n", "1"}, nullptr, false},
      {"CR LF in a value", {"X", "a\r\nInjected: 1"}, nullptr, false},
      {"a lone CR in a value", {"X", "a\rb"}, nullptr, false},
      {"a control byte in a value", {"X", "a\x01"}, nullptr, false},
      {"DEL in a value", {"X", "a\x7F"}, nullptr, false},
      {"a control byte in the reason", {"X", "1"}, "OK\x0B", false},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    head.reason = c.reason;
    head.headers = &c.header;
    head.header_count = 1;
    std::string out = "kept";
    EXPECT_EQ(AppendResponseHead(head, out), c.accepted) << c.why;
    if (!c.accepted) {
      EXPECT_EQ(out, "kept") << c.why << ": nothing appended on refusal";
    }
  }
}

TEST(StandardReasonPhrase, TableAndUnknownCodes) {
  EXPECT_EQ(StandardReasonPhrase(200), "OK");
  EXPECT_EQ(StandardReasonPhrase(306), "Switch Proxy");
  EXPECT_EQ(StandardReasonPhrase(600), "Unparseable Response Headers");
  for (int code : {0, 103, 418, 599, 999}) EXPECT_EQ(StandardReasonPhrase(code), "***") << code;
}

}  // namespace
}  // namespace quillmere
