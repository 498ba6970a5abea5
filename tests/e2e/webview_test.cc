// The web view end to end: the headless program with --web-port on loopback, its API read over
// raw HTTP with the token the program printed: the JSON it answers, paging and search, the
// refusals and their headers, the live stream across a restart, and a viewer that stops reading.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test_support.h"
#include "tests/e2e/quillmere_process.h"
#include "tests/support/temporary_folder.h"

namespace quillmere::e2e {
namespace {

// The program with its web view, and what it printed about it.
struct WebProgram {
  // Starts the program, then reads the web view's address and token from its standard error. If
  // the line never matches, webPort stays 0 and token stays empty, so every test asserts webPort
  // first and prints standard error when it fails. The result of WaitForStderr is not checked; the
  // regex search decides.
  explicit WebProgram(std::vector<std::string> extra) : process(Args(std::move(extra))) {
    // The message server's port; 0 when the program exited or kPatience passed before the
    // listening line came.
    port = process.WaitUntilListening();
    process.WaitForStderr("#token=");
    std::smatch found;
    const std::string err = process.Stderr();
    // Group 1 is the port and group 2 the hex token. For example, "...:41234/#token=ab12\n" gives
    // webPort 41234 and token "ab12". The regex is static, so it is compiled once for all tests.
    static const std::regex line(
        "web view / 网页查看: http://127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]+)\n");
    if (std::regex_search(err, found, line)) {
      // The regex admits only digits here, so std::stoi does not throw.
      webPort = static_cast<std::uint16_t>(std::stoi(found[1]));
      token = found[2];
    }
  }
  // Both ports are 0, so the system chooses them and the constructor reads them back. The extra
  // arguments go after the fixed ones; tests use this to add --no-history or --log-dir.
  static std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--headless", "--bind",      "127.0.0.1",
                                     "--port",     "0",           "--web-port",
                                     "0",          "--clock-url", "http://127.0.0.1:9/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // One GET of the web view; `auth` the Authorization header's value ("" for none).
  Response Get(const std::string& target, const std::string& auth) const {
    // Each call opens its own connection to the web port. When no response is read, value_or gives
    // an empty Response, so the checks fail on its status or body instead of throwing.
    Connection connection(webPort);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: q\r\n";
    if (!auth.empty()) request += "Authorization: " + auth + "\r\n";
    connection.Send(request + "\r\n");
    return connection.ReadResponse().value_or(Response{});
  }
  // Every API call carries the printed token as a Bearer credential.
  Response Api(const std::string& target) const { return Get(target, "Bearer " + token); }

  // Posts go to the message server's port, not to the web port.
  bool Post(std::string_view body) const { return Answered(port, e2e::Post(body)); }

  // Waits until /api/count says `count`.
  bool WaitForCount(int count) const {
    // Polls every 20 ms. The body must match exactly, trailing newline included: a count of 6 must
    // read {"count":6}\n.
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (Api("/api/count").body == "{\"count\":" + std::to_string(count) + "}\n") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  QuillmereProcess process;
  std::uint16_t port = 0;
  std::uint16_t webPort = 0;
  std::string token;
};

// Collects, in order of appearance, each number that follows {"id":. For a messages page this is
// the server's order, e.g. [{"id":6,...},{"id":5,...}] gives 6, 5. It also works on NDJSON, where
// each line starts that way.
std::vector<long> Ids(const std::string& json) {
  std::vector<long> ids;
  static const std::regex id("\\{\"id\":([0-9]+)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), id); it != std::sregex_iterator();
       ++it) {
    ids.push_back(std::stol((*it)[1]));
  }
  return ids;
}

std::string Header(const Response& response, const std::string& name) {
  const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch found;
  return std::regex_search(response.head, found, line) ? std::string(found[1]) : "<none>";
}

// Five POSTs and one GET are stored as ids 1 to 6 in the order sent, which the id checks below
// depend on.
TEST(WebView, ListsPagesAndSearchesTheHistoryAsJson) {
  WebProgram program({});
  ASSERT_NE(program.webPort, 0) << program.process.Stderr();
  for (const char* text : {"one", "你好世界", "three", "四五六 你好", "five"}) {
    ASSERT_TRUE(program.Post(text));
  }
  {
    // The GET goes to the message port: its path becomes the stored text "get me", 6 bytes, method
    // GET, id 6.
    Connection get(program.port);
    get.Send("GET /get%20me HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(get.ReadResponse().has_value());
  }
  ASSERT_TRUE(program.WaitForCount(6));

  // Pages run newest first. With limit 2 the first page is 6, 5; "next" is the last id shown and
  // "lastId" the newest one.
  const Response first = program.Api("/api/messages?limit=2");
  EXPECT_EQ(first.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(Header(first, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(Ids(first.body), ElementsAre(6, 5));
  EXPECT_THAT(first.body, HasSubstr("\"next\":5,\"lastId\":6}"));
  EXPECT_THAT(first.body, testing::MatchesRegex(
                              "\\{\"messages\":\\[\\{\"id\":6,\"receivedMs\":[0-9]+,\"sender\":"
                              "\"127\\.0\\.0\\.1\",\"port\":[0-9]+,\"scheme\":\"http\",\"method\":"
                              "\"GET\",\"runLogStamp\":[0-9]+,\"text\":\"get me\",\"truncated\":"
                              "false,\"size\":6\\},.*\n"));
  // "before" excludes its own id: before=5 gives 4, 3, then 2, 1. before=1 gives an empty page
  // whose next is null.
  EXPECT_THAT(Ids(program.Api("/api/messages?limit=2&before=5").body), ElementsAre(4, 3));
  const Response last = program.Api("/api/messages?limit=2&before=3");
  EXPECT_THAT(Ids(last.body), ElementsAre(2, 1));
  EXPECT_THAT(Ids(program.Api("/api/messages?limit=2&before=1").body), ElementsAre());
  EXPECT_THAT(program.Api("/api/messages?limit=2&before=1").body, HasSubstr("\"next\":null"));

  // Search (Chinese), filters and the count of what matches.
  EXPECT_THAT(Ids(program.Api("/api/messages?q=%E4%BD%A0%E5%A5%BD").body), ElementsAre(4, 2));
  EXPECT_EQ(program.Api("/api/count?q=%E4%BD%A0%E5%A5%BD").body, "{\"count\":2}\n");
  // Only the one GET matches. The method filter below is given as "post" in lower case and still
  // matches 5, the newest POST.
  EXPECT_THAT(Ids(program.Api("/api/messages?method=GET").body), ElementsAre(6));
  EXPECT_THAT(Ids(program.Api("/api/messages?from=127.0.0.1&method=post&limit=1").body),
              ElementsAre(5));
  EXPECT_THAT(Ids(program.Api("/api/messages?from=10.0.0.1").body), ElementsAre());
  // Following from an id: oldest first.
  EXPECT_THAT(Ids(program.Api("/api/messages?since=3").body), ElementsAre(4, 5, 6));

  // The program's metrics count the same messages.
  const Response metrics = program.Api("/metrics");
  // Prometheus text format. The per-method counters add up to 6, the same as the records written
  // to the history.
  EXPECT_EQ(Header(metrics, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(metrics.body,
              HasSubstr("\nquillmere_messages_total{method=\"POST\",scheme=\"http\"} 5\n"));
  EXPECT_THAT(metrics.body,
              HasSubstr("\nquillmere_messages_total{method=\"GET\",scheme=\"http\"} 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("\nquillmere_history_records_written_total 6\n"));

  struct Bad {
    const char* target;
    const char* says;
  };
  // Each target must get 400 with the reason in the body. Limits 0 and 1001 are both refused, and
  // so are a non-numeric before, a negative since and a method other than GET or POST.
  for (const Bad& bad : {Bad{"/api/messages?limit=0", "invalid limit '0'"},
                         Bad{"/api/messages?limit=1001", "invalid limit '1001'"},
                         Bad{"/api/messages?before=x", "invalid before 'x'"},
                         Bad{"/api/messages?since=-1", "invalid since '-1'"},
                         Bad{"/api/count?method=PUT", "invalid method 'PUT'"}}) {
    const Response answer = program.Api(bad.target);
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 400 Bad Request") << bad.target;
    EXPECT_THAT(answer.body, HasSubstr(bad.says)) << bad.target;
  }
}

TEST(WebView, AsksForTheTokenAndRefusesAnAddressAfterTenWrongOnes) {
  WebProgram program({});
  ASSERT_NE(program.webPort, 0) << program.process.Stderr();
  struct Case {
    std::string target;
    std::string auth;
    const char* status;
  };
  // Five of these cases fail authorization.
  const std::vector<Case> cases = {
      {"/", "", "HTTP/1.1 200 OK"},
      {"/app.js", "", "HTTP/1.1 200 OK"},
      {"/app.css", "", "HTTP/1.1 200 OK"},
      {"/healthz", "", "HTTP/1.1 200 OK"},
      {"/nothing/here", "", "HTTP/1.1 404 Not Found"},
      {"/metrics", "Bearer " + program.token, "HTTP/1.1 200 OK"},
      {"/metrics", "", "HTTP/1.1 401 Unauthorized"},
      {"/api/messages", "Bearer " + program.token, "HTTP/1.1 200 OK"},
      {"/api/messages?token=" + program.token, "", "HTTP/1.1 401 Unauthorized"},
      {"/api/messages", "", "HTTP/1.1 401 Unauthorized"},
      {"/api/count", "Bearer wrong", "HTTP/1.1 401 Unauthorized"},
      {"/api/stream", "Basic " + program.token, "HTTP/1.1 401 Unauthorized"},
  };
  // Every answer carries the same security headers and no CORS header, including 401 and 404
  // answers.
  for (const Case& c : cases) {
    const Response answer = program.Get(c.target, c.auth);
    EXPECT_EQ(answer.StatusLine(), c.status) << c.target << " " << c.auth;
    EXPECT_EQ(Header(answer, "Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'")
        << c.target;
    EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(Header(answer, "Referrer-Policy"), "no-referrer") << c.target;
    EXPECT_THAT(answer.head, Not(HasSubstr("Access-Control"))) << c.target;
  }
  // viewers is 0 because no stream is open.
  EXPECT_THAT(
      program.Get("/healthz", "").body,
      HasSubstr("{\"messageServer\":true,\"viewers\":0,\"history\":true,\"historyWriting\":true"));
  EXPECT_THAT(program.Get("/", "").body, HasSubstr("<script src=\"app.js\""));
  // The sixth failed authorization. The 405 below does not add to the count, as the next comment's
  // arithmetic assumes.
  EXPECT_EQ(Header(program.Get("/api/count", ""), "WWW-Authenticate"), "Bearer");
  {
    Connection post(program.webPort);
    post.Send("POST /api/messages HTTP/1.1\r\nHost: q\r\nContent-Length: 2\r\n\r\nab");
    const Response answer = post.ReadResponse().value_or(Response{});
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(Header(answer, "Allow"), "GET");
  }

  // Six failures so far; four more make ten, and from then on even the right token gets 429.
  for (int i = 0; i < 3; ++i) {
    // Failures seven, eight and nine.
    EXPECT_EQ(program.Get("/api/count", "Bearer guess").StatusLine(), "HTTP/1.1 401 Unauthorized");
  }
  // The tenth failure is still answered 401; the refusal starts with the next request.
  EXPECT_EQ(program.Get("/api/count", "Bearer guess").StatusLine(), "HTTP/1.1 401 Unauthorized");
  const Response refused = program.Api("/api/count");
  EXPECT_EQ(refused.StatusLine(), "HTTP/1.1 429 Too Many Requests");
  // One or two digits, with the first of two from 1 to 6: any value from 0 to 69.
  EXPECT_THAT(Header(refused, "Retry-After"), testing::MatchesRegex("[1-6]?[0-9]"));
  EXPECT_EQ(program.Get("/healthz", "").StatusLine(), "HTTP/1.1 200 OK") << "health needs no token";
  EXPECT_EQ(program.Get("/", "").StatusLine(), "HTTP/1.1 200 OK") << "the page needs no token";
}

// With --no-history, the API endpoints answer 503 and /healthz reports both history flags as
// false, while the page is still served.
TEST(WebView, WithoutHistoryServesThePageAndSaysSo) {
  WebProgram program({"--no-history"});
  ASSERT_NE(program.webPort, 0) << program.process.Stderr();
  EXPECT_EQ(program.Get("/", "").StatusLine(), "HTTP/1.1 200 OK");
  for (const char* target : {"/api/messages", "/api/count", "/api/stream"}) {
    const Response answer = program.Api(target);
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 503 Service Unavailable") << target;
    EXPECT_THAT(answer.body, HasSubstr("no history is kept")) << target;
  }
  EXPECT_EQ(program.Get("/healthz", "").body,
            "{\"messageServer\":true,\"viewers\":0,\"history\":false,\"historyWriting\":false}\n");
}

// Reads a stream's bytes until `events` whole events (SSE blocks with an id) have come.
std::string ReadEvents(Connection& stream, int events) {
  // One whole server-sent event: an id line, one data line and a blank line.
  static const std::regex event("id: [0-9]+\ndata: [^\n]*\n\n");
  std::string text;
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < giveUp &&
         std::distance(std::sregex_iterator(text.begin(), text.end(), event),
                       std::sregex_iterator()) < events) {
    // Reads one byte at a time so that nothing past the last wanted event is consumed. The restart
    // test then expects the chunk's closing "\r\n" as the next bytes. An empty read ends the loop
    // early.
    const std::string more = stream.Read(1);
    if (more.empty()) break;
    text += more;
  }
  return text;
}

// Also checks that each event's SSE id equals the id in its JSON. The leading "\n" is there
// because each event follows a line end, either the chunk-size line or the previous event.
std::vector<long> EventIds(const std::string& text) {
  std::vector<long> ids;
  static const std::regex id("\nid: ([0-9]+)\ndata: \\{\"id\":([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    ids.push_back(std::stol((*it)[1]));
  }
  return ids;
}

// Both runs share --log-dir, so the second finds the first one's history and token. The first run
// stores 1, then 2 and 3 while the viewer is connected; the second stores 4 and 5 before its
// viewer and 6 after.
TEST(WebView, StreamResumesAfterARestartWithNothingMissedOrTwice) {
  const test_support::TemporaryFolder folder("quillmere_w_");
  const std::vector<std::string> args = {"--log-dir", folder.path().string()};
  std::string token;
  long lastSeen = 0;
  {
    WebProgram program(args);
    ASSERT_NE(program.webPort, 0) << program.process.Stderr();
    token = program.token;
    ASSERT_TRUE(program.Post("before the viewer"));
    ASSERT_TRUE(program.WaitForCount(1));
    Connection stream(program.webPort);
    stream.Send("GET /api/stream?since=0 HTTP/1.1\r\nHost: q\r\nAuthorization: Bearer " + token +
                "\r\n\r\n");
    // Only the head is read, so the event bytes stay on the connection for ReadEvents.
    const std::optional<Response> head = stream.ReadResponse(/*toHead=*/true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(Header(*head, "Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(Header(*head, "Transfer-Encoding"), "chunked");
    for (const char* text : {"live 1", "live 2"}) ASSERT_TRUE(program.Post(text));
    // since=0 replays id 1, stored before the stream opened, then the live 2 and 3.
    const std::string got = ReadEvents(stream, 3);
    EXPECT_THAT(EventIds(got), ElementsAre(1, 2, 3));
    EXPECT_THAT(got, HasSubstr("\"text\":\"live 2\""));
    lastSeen = EventIds(got).back();
    // SIGTERM must end the program with exit code 0.
    EXPECT_EQ(program.process.Stop(SIGTERM), 0);
  }
  WebProgram again(args);
  ASSERT_NE(again.webPort, 0) << again.process.Stderr();
  EXPECT_EQ(again.token, token) << "the token is kept beside the history";
  for (const char* text : {"after 1", "after 2"}) ASSERT_TRUE(again.Post(text));
  ASSERT_TRUE(again.WaitForCount(5));
  Connection stream(again.webPort);
  stream.Send("GET /api/stream?since=" + std::to_string(lastSeen) +
              " HTTP/1.1\r\nHost: q\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  ASSERT_TRUE(stream.ReadResponse(/*toHead=*/true).has_value());
  ASSERT_TRUE(again.Post("after 3"));
  // since=3 replays 4 and 5 from the restored history, then the live 6, so no id is missing or
  // repeated.
  const std::string got = ReadEvents(stream, 3);
  EXPECT_THAT(EventIds(got), ElementsAre(4, 5, 6));
  // The body is chunked, so the bytes after the third event end its chunk.
  EXPECT_EQ(stream.Read(2), "\r\n") << "the end of the chunk";
  EXPECT_TRUE(stream.StaysQuiet(300ms)) << "nothing more, nothing twice";

  // The line-delimited stream from an id gives the same rows.
  Connection lines(again.webPort);
  // follow=1 keeps the NDJSON stream open. since=4 excludes 4 and gives 5 and 6.
  lines.Send("GET /api/messages?since=4&follow=1 HTTP/1.1\r\nHost: q\r\nAuthorization: Bearer " +
             token + "\r\n\r\n");
  const std::optional<Response> head = lines.ReadResponse(/*toHead=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(Header(*head, "Content-Type"), "application/x-ndjson; charset=utf-8");
  std::string text;
  while (text.find("after 3") == std::string::npos) {
    const std::string more = lines.Read(1);
    if (more.empty()) break;
    text += more;
  }
  EXPECT_THAT(Ids(text), ElementsAre(5, 6));
}

// A raw socket stands in for the stuck viewer because it must never be read. The receive buffer is
// set before connect so that the window it advertises stays small.
TEST(WebView, AViewerThatStopsReadingIsDroppedAndOthersGoOn) {
  WebProgram program({});
  ASSERT_NE(program.webPort, 0) << program.process.Stderr();
  // A viewer with a tiny receive window that never reads.
  const int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(program.webPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      "GET /api/stream HTTP/1.1\r\nHost: q\r\nAuthorization: Bearer " + program.token + "\r\n\r\n";
  ASSERT_EQ(::send(stuck, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  Connection reading(program.webPort);
  reading.Send(request);
  ASSERT_TRUE(reading.ReadResponse(/*toHead=*/true).has_value());
  std::this_thread::sleep_for(200ms);  // both viewers are registered

  // About 12 MiB of messages: far more than the kernel's buffers and the 1 MiB backlog.
  const std::string big(60 * 1024, 'x');
  const int count = 200;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(program.Post(std::to_string(i) + big));
  ASSERT_TRUE(program.WaitForCount(count));
  // The reading viewer gets every message.
  const std::string last = "\"text\":\"" + std::to_string(count - 1) + "x";
  bool gotLast = false;
  std::string tail;
  while (!gotLast) {
    const std::string more = reading.Read(4096);
    if (more.empty()) break;
    // Keeps only as many earlier bytes as the searched text is long, plus the new ones. A match
    // split across two reads is still found, and memory stays bounded. Here that is 12 bytes: the
    // quote, text, the quote, the colon, the quote, then 199 and x.
    tail = tail.substr(tail.size() > last.size() ? tail.size() - last.size() : 0) + more;
    gotLast = tail.find(last) != std::string::npos;
  }
  EXPECT_TRUE(gotLast) << "the reading viewer got every message";

  // The stuck one is dropped once its backlog has not gone down for a while, so what waits for
  // it stays bounded (bench/app/webview.sh measures the memory).
  auto giveUp = std::chrono::steady_clock::now() + kPatience;
  // Once the stuck viewer is dropped, only the reading viewer is counted.
  while (program.Get("/healthz", "").body.find("\"viewers\":1,") == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(program.Get("/healthz", "").body, HasSubstr("\"viewers\":1,"));
  // Draining its socket ends in the server's close.
  bool closed = false;
  giveUp = std::chrono::steady_clock::now() + kPatience;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < giveUp) {
    pollfd p{stuck, POLLIN, 0};
    // The 1-second poll timeout just rechecks the deadline.
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(stuck, buffer, sizeof buffer, 0);
    // A return of 0 means the server closed the connection; an error counts as closed too.
    if (n <= 0) {
      closed = true;
      break;
    }
  }
  ::close(stuck);
  EXPECT_TRUE(closed) << "the viewer that did not read was disconnected";
}

}  // namespace
}  // namespace quillmere::e2e
