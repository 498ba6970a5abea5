// RequestParser and AppendResponseHead on plain strings: the parse events of whole and split
// input, pipelined requests, limits, and the bytes of a response head.
#include <gtest/gtest.h>

#include <string>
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
