// The HTTP server engine on loopback: event order, keep-alive, release, pipelining, upgrades,
// start and stop, connection extra and the exact bytes of responses.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "hpsocket/thread_role.h"
#include "tests/hpsocket/server_test_support.h"

namespace quillmere::testing {
namespace {

constexpr std::string_view kGet =
    "GET /path/x?q=1#frag HTTP/1.1\r\nHost: example\r\nX-Two: 2\r\n\r\n";

// Counts the entries in the whole snapshot that start with "close <id> ". It is true only for
// exactly one such entry, so a connection that is never closed and one closed twice both fail. The
// trailing space keeps id 1 from matching an entry for id 12.
bool ClosedOnce(const Events& all, HP_CONNID id) {
  const std::string tag = "close " + std::to_string(id) + " ";
  return std::count_if(all.begin(), all.end(),
                       [&](const std::string& e) { return e.rfind(tag, 0) == 0; }) == 1;
}

// One keep-alive GET, followed by the full event list of its connection from accept to close. The
// wait below shows that entries in the global log carry the id, while the lists from EventsOf do
// not.
TEST_F(ServerTest, OneRequestEventsInOrder) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(kGet));
  EXPECT_EQ(client.ReadRawResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
  client.Close();
  const HP_CONNID id = AcceptedId();
  // The close is reported asynchronously after the client closes, so this wait must come before
  // EventsOf; reading the list earlier could miss its last entry.
  ASSERT_TRUE(recorder().WaitForEvent("close " + std::to_string(id) + " 5 0"));
  // The request line event keeps the whole target, fragment included, and each header is its own
  // event in the order it was sent.
  EXPECT_EQ(
      recorder().EventsOf(id),
      (Events{"accept", "handshake", "begin", "line GET /path/x?q=1#frag", "header Host: example",
              "header X-Two: 2", "headers", "complete", "close 5 0"}));
}

// No close is awaited here: the connection stays open, so the list ends at "complete".
TEST_F(ServerTest, BodyWithContentLength) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_FALSE(client.ReadRawResponse().empty());
  const HP_CONNID id = AcceptedId();
  EXPECT_EQ(recorder().EventsOf(id),
            (Events{"accept", "handshake", "begin", "line POST /p", "header Content-Length: 5",
                    "headers", "body hello", "complete"}));
}

// The trailer header after the final "chunk 0" is reported as an ordinary "header" event, before
// the last "chunk-done" and then "complete".
TEST_F(ServerTest, ChunkedBodyWithTrailer) {
  HttpClient client(port_);
  ASSERT_TRUE(
      client.Send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"));
  ASSERT_FALSE(client.ReadRawResponse().empty());
  const HP_CONNID id = AcceptedId();
  EXPECT_EQ(
      recorder().EventsOf(id),
      (Events{"accept", "handshake", "begin", "line POST /c", "header Transfer-Encoding: chunked",
              "headers", "chunk 3", "body abc", "chunk-done", "chunk 2", "body de", "chunk-done",
              "chunk 0", "header X-Trailer: t", "chunk-done", "complete"}));
}

// The request split in two writes at every offset gives the same events (pieces of the body
// may be delivered separately, so bodies are joined before comparing).
TEST_F(ServerTest, RequestSplitAtEveryOffset) {
  const std::string request =
      "POST /split?a=b HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\nContent-Length: 4\r\n\r\nbody";
  HttpClient client(port_);
  // The id is taken before anything is sent. Waiting for the handshake makes sure accept and
  // handshake are already recorded, so the first Clear removes them and they cannot leak into the
  // list for the first cut.
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent("handshake " + std::to_string(id)));
  // Every split point from 1 to size-1 is tried, including splits inside a "\r\n", inside a header
  // name and inside the body. The same kept-alive connection and id are used throughout.
  for (size_t cut = 1; cut < request.size(); ++cut) {
    // Each round starts from an empty log, so EventsOf returns only this round's request.
    recorder().Clear();
    ASSERT_TRUE(client.Send(request.substr(0, cut)));
    ASSERT_TRUE(client.Send(request.substr(cut)));
    // The response arrives only once the request has been handled, so its events are recorded by
    // the time they are read.
    ASSERT_FALSE(client.ReadRawResponse().empty()) << "cut at " << cut;
    Events events = recorder().EventsOf(id);
    std::string body;
    Events joined;
    // Body pieces are joined and emitted as one entry just before "complete". For example, a cut
    // at "bo|dy" yields "body bo" and "body dy", which become "body body". Without any body piece
    // the entry would read "body " and the comparison would fail.
    for (const std::string& e : events) {
      if (e.rfind("body ", 0) == 0) {
        body += e.substr(5);
      } else {
        if (e == "complete") joined.push_back("body " + body);
        joined.push_back(e);
      }
    }
    EXPECT_EQ(joined,
              (Events{"begin", "line POST /split?a=b", "header Host: h", "header Cookie: a=1; b=2",
                      "header Content-Length: 4", "headers", "body body", "complete"}))
        << "cut at " << cut;
  }
}

// Three requests on one socket each get "Connection: keep-alive". Afterwards the server counts one
// connection and still reports it connected.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpClient client(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("GET /k HTTP/1.1\r\n\r\n"));
    EXPECT_NE(client.ReadRawResponse().find("Connection: keep-alive"), std::string::npos);
  }
  const HP_CONNID id = AcceptedId();
  EXPECT_EQ(HP_Server_GetConnectionCount(server_), 1u);
  EXPECT_TRUE(HP_Server_IsConnected(server_, id));
}

// The client's "Connection: close" is echoed in the response, and the server then ends the
// connection itself; the client sees it close.
TEST_F(ServerTest, ConnectionCloseThenReleaseClosesAfterTheResponse) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET /bye HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.ReadRawResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_TRUE(client.WaitForClose());
  const HP_CONNID id = AcceptedId();
  EXPECT_TRUE(recorder().WaitForEvent("close " + std::to_string(id) + " 5 0"));
}

// HTTP/1.0 without a keep-alive header is answered with "Connection: close" and closed. The same
// version with an explicit keep-alive header is kept open.
TEST_F(ServerTest, Http10WithoutKeepAliveIsNotKeptAlive) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_NE(client.ReadRawResponse().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(client.WaitForClose());
  HttpClient again(port_);
  ASSERT_TRUE(again.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_NE(again.ReadRawResponse().find("Connection: keep-alive"), std::string::npos);
}

TEST_F(ServerTest, ReleaseRefusesTwiceAndUnknownIds) {
  // Starting at -1, an untouched value (callback never ran) differs from both FALSE and TRUE.
  std::atomic<int> second_release{-1};
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    Answer(s, id);
    EXPECT_TRUE(HP_HttpServer_Release(s, id));
    second_release = HP_HttpServer_Release(s, id);
    return HPR_OK;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(client.ReadRawResponse().empty());
  // The client sees the connection close even though the HTTP/1.1 request was keep-alive; the
  // release in the callback ended it.
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(second_release, FALSE);
  // An id that was never issued is refused, and errno is set to EBADSLT.
  EXPECT_FALSE(HP_HttpServer_Release(server_, 999999));
  EXPECT_EQ(errno, EBADSLT);
}

// A small answering queue on another thread, as the application's pool does it.
class Answerer {
 public:
  // Members are constructed in declaration order and thread_ is declared last. So the thread
  // running Run starts only after the mutex, condition variable, queue and flag exist.
  explicit Answerer(HP_HttpServer server) : server_(server), thread_([this] { Run(); }) {}
  // The destructor sets done_ under the lock, wakes the worker and joins it. Run returns only when
  // the queue is empty, so every id submitted before destruction is still answered.
  ~Answerer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Submit can be called from a network thread. The id is pushed under the lock and the worker is
  // woken after the lock is released.
  void Submit(HP_CONNID id) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(id);
    }
    cv_.notify_all();
  }
  // The hook runs on the worker thread for each id, outside the lock, just before the answer. The
  // test sets it before any request is submitted.
  std::function<void(HP_CONNID)> before_answer;

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      // With done_ set but ids still queued, the loop keeps answering. It returns only once
      // nothing is left.
      if (queue_.empty()) return;
      const HP_CONNID id = queue_.front();
      queue_.pop_front();
      // The lock is dropped while answering, so Submit from the server's thread is not blocked by
      // a slow answer or by the hook.
      lock.unlock();
      if (before_answer) before_answer(id);
      // Answer with the request's own path, read from this thread.
      const std::string path = HP_HttpServer_GetUrlField(server_, id, HUF_PATH);
      const bool keep_alive = HP_HttpServer_IsKeepAlive(server_, id);
      // The body is the request's own path. This lets the test match each response to the request
      // it answers.
      Answer(server_, id, path);
      (void)keep_alive;
      lock.lock();
    }
  }
  HP_HttpServer server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<HP_CONNID> queue_;
  bool done_ = false;
  std::thread thread_;
};

// Twenty pipelined requests in one write are answered from the Answerer's thread. Responses must
// come back in send order, and the server must not begin the next request before the current one
// is answered.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderFromAnotherThread) {
  Answerer answerer(server_);
  answerer.before_answer = [&](HP_CONNID) {
    // The next request must not begin before this one is answered.
    std::this_thread::yield();
  };
  recorder().on_complete = [&](HP_HttpServer, HP_CONNID id) {
    answerer.Submit(id);
    return HPR_OK;
  };
  HttpClient client(port_);
  std::string batch;
  // All twenty requests go in one write, so the server holds them all before answering the first.
  for (int i = 0; i < 20; ++i) batch += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.Send(batch));
  for (int i = 0; i < 20; ++i) {
    const std::string response = client.ReadRawResponse();
    const std::string body = "/" + std::to_string(i);
    // Response i must end with "/i". For example, the fifth read must end in "/4"; any reordering
    // fails here.
    ASSERT_EQ(response.substr(response.size() - body.size()), body) << response;
  }
  // Each request began only after the previous one completed.
  const Events events = recorder().EventsOf(AcceptedId());
  // The counter goes up at "begin" and down at "complete". It staying at most 1 shows no request
  // began while another was still open.
  int open_requests = 0;
  for (const std::string& e : events) {
    if (e == "begin") ++open_requests;
    if (e == "complete") --open_requests;
    EXPECT_LE(open_requests, 1);
  }
}

// An Upgrade value the server does not know still counts as an upgrade. Once the application sends
// 101, all later bytes go to OnReceive unparsed.
TEST_F(ServerTest, UnknownUpgradeHandsRawBytesToOnReceive) {
  std::atomic<bool> upgrade_seen{false};
  recorder().on_upgrade = [&](HP_HttpServer s, HP_CONNID id, En_HP_HttpUpgradeType type) {
    EXPECT_TRUE(HP_HttpServer_IsUpgrade(s, id));
    EXPECT_EQ(HP_HttpServer_GetUpgradeType(s, id), type);
    const HP_THeader headers[] = {{"Upgrade", "foo"}, {"Connection", "Upgrade"}};
    // The caller's two headers come first. The server appends "Content-Length: 0", as the expected
    // bytes below show.
    EXPECT_TRUE(HP_HttpServer_SendResponse(s, id, 101, nullptr, headers, 2, nullptr, 0));
    upgrade_seen = true;
    return HPR_OK;
  };
  HttpClient client(port_);
  // "RAW1" travels in the same write as the head. It is still delivered raw, not parsed as HTTP.
  ASSERT_TRUE(client.Send("GET /chat HTTP/1.1\r\nUpgrade: foo\r\nConnection: Upgrade\r\n\r\nRAW1"));
  EXPECT_EQ(client.ReadRawResponse(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: foo\r\nConnection: Upgrade\r\n"
            "Content-Length: 0\r\n\r\n");
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent("receive " + std::to_string(id) + " RAW1"));
  // Text that looks like HTTP after the upgrade is received as it stands, not parsed.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));  // no longer HTTP
  ASSERT_TRUE(recorder().WaitForEvent("receive " + std::to_string(id) + " GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(upgrade_seen);
  EXPECT_EQ(HP_HttpServer_GetUpgradeType(server_, id), HUT_UNKNOWN);
  // After the upgrade the URL field set reads 0, so the request's parsed texts are gone.
  EXPECT_EQ(HP_HttpServer_GetUrlFieldSet(server_, id), 0) << "texts are cleared after upgrade";
  const Events events = recorder().EventsOf(id);
  // Indexes 0 to 5 are accept, handshake, begin, line and the two headers. So indexes 6 to 8 are
  // the events right after the head.
  EXPECT_EQ(Events(events.begin() + 6, events.begin() + 9),
            (Events{"headers", "complete", "upgrade -1"}));
}

// The head declares a 3-byte body and the body comes in a later write. Its first three bytes "abc"
// belong to the request; only "RAW" after them is raw.
TEST_F(ServerTest, UpgradeBodySentLaterIsStillRequestBody) {
  // Head and body in two writes: the body is the upgrade request's, only what follows is raw.
  // (An unknown protocol, so what follows reaches OnReceive rather than the WebSocket reader.)
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(
      "GET / HTTP/1.1\r\nUpgrade: foo\r\nConnection: Upgrade\r\nContent-Length: 3\r\n\r\n"));
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent("headers " + std::to_string(id)));
  ASSERT_TRUE(client.Send("abcRAW"));
  ASSERT_TRUE(recorder().WaitForEvent("receive " + std::to_string(id) + " RAW"));
  const Events events = recorder().EventsOf(id);
  // The size is checked first so that taking the last five entries stays within the list.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(Events(events.end() - 5, events.end()),
            (Events{"headers", "body abc", "complete", "upgrade -1", "receive RAW"}));
}

// Each case's upgrade event carries the type as a number. That number is compared with the
// expected enum value.
TEST_F(ServerTest, UpgradeTypes) {
  const struct {
    std::string request;
    En_HP_HttpUpgradeType type;
  } cases[] = {
      // CONNECT is a tunnel.
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", HUT_HTTP_TUNNEL},
      // The whole value must be "websocket", ignoring case.
      {"GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n\r\n", HUT_WEB_SOCKET},
      {"GET / HTTP/1.1\r\nUpgrade: websocket, h2c\r\nConnection: upgrade\r\n\r\n", HUT_UNKNOWN},
  };
  for (const auto& c : cases) {
    // The log is cleared per case because the search below scans all connections. The first
    // "upgrade " entry it finds must belong to this case.
    recorder().Clear();
    HttpClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    ASSERT_TRUE(recorder().WaitFor([](const Events& all) {
      return std::any_of(all.begin(), all.end(),
                         [](const std::string& e) { return e.rfind("upgrade ", 0) == 0; });
    })) << c.request;
    // WaitFor has already seen an "upgrade " entry, so find_if finds one here.
    const Events events = recorder().Snapshot();
    const auto it = std::find_if(events.begin(), events.end(),
                                 [](const std::string& e) { return e.rfind("upgrade ", 0) == 0; });
    EXPECT_EQ(it->substr(it->rfind(' ') + 1), std::to_string(c.type)) << c.request;
  }
  // An Upgrade header alone is an ordinary request.
  HttpClient plain(port_);
  // Without "Connection: upgrade" the Upgrade header is ignored, and the request is answered like
  // any GET.
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"));
  EXPECT_FALSE(plain.ReadRawResponse().empty());
}

// An offer to switch to HTTP/2 over cleartext (what `curl --http2` sends) is declined: the request
// is an ordinary HTTP/1.1 one, answered, and the connection goes on in HTTP/1.1.
TEST_F(ServerTest, AnH2cOfferIsAnsweredInHttp11) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(
      "GET /msg HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n"));
  EXPECT_EQ(client.ReadRawResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
  ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(client.ReadRawResponse().empty());
  const HP_CONNID id = AcceptedId();
  const std::string complete = "complete " + std::to_string(id);
  // Both requests must have completed before the id's events are checked for the absence of any
  // upgrade entry. Otherwise a late entry could slip past the loop.
  ASSERT_TRUE(recorder().WaitFor(
      [&](const Events& all) { return std::count(all.begin(), all.end(), complete) == 2; }));
  for (const std::string& e : recorder().EventsOf(id)) {
    EXPECT_NE(e.rfind("upgrade", 0), 0u) << "no upgrade: " << e;
  }
  EXPECT_FALSE(HP_HttpServer_IsUpgrade(server_, id));
  EXPECT_EQ(HP_HttpServer_GetUpgradeType(server_, id), HUT_NONE);
}

// An unknown method fails parsing. The close carries ECANCELED and comes right after a
// "parse-error" event.
TEST_F(ServerTest, MalformedRequestGivesParseErrorAndClose) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GARBAGE / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.WaitForClose());
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(
      recorder().WaitForEvent("close " + std::to_string(id) + " 4 " + std::to_string(ECANCELED)));
  const Events events = recorder().EventsOf(id);
  ASSERT_GE(events.size(), 2u);
  // The entry just before the close must be the parse error, so nothing else happened between the
  // error and the close.
  EXPECT_EQ(events[events.size() - 2].rfind("parse-error", 0), 0u) << events[events.size() - 2];
}

TEST_F(ServerTest, StartStopStartWithConnectionsOpen) {
  HttpClient idle(port_);
  HttpClient mid_request(port_);
  ASSERT_TRUE(mid_request.Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  const HP_CONNID first = AcceptedId(1);
  const HP_CONNID second = AcceptedId(2);
  // Both clients connect before either id is taken, so it is unknown which id belongs to
  // mid_request. The body piece "abc" is accepted under either id.
  ASSERT_TRUE(recorder().WaitForEvent("body " + std::to_string(second) + " abc") ||
              recorder().WaitForEvent("body " + std::to_string(first) + " abc"));

  // Stop closes both connections, the idle one and the one waiting for 7 more body bytes. Each
  // gets exactly one close event, and "shutdown" is the last event.
  ASSERT_TRUE(HP_Server_Stop(server_));
  EXPECT_EQ(HP_Server_GetState(server_), SS_STOPPED);
  EXPECT_EQ(HP_Server_GetConnectionCount(server_), 0u);
  const Events events = recorder().Snapshot();
  EXPECT_EQ(events.back(), "shutdown");
  EXPECT_TRUE(ClosedOnce(events, first));
  EXPECT_TRUE(ClosedOnce(events, second));
  EXPECT_TRUE(idle.WaitForClose());
  EXPECT_TRUE(mid_request.WaitForClose());
  // A second Stop on a stopped server fails with SE_ILLEGAL_STATE.
  EXPECT_FALSE(HP_Server_Stop(server_)) << "not started";
  EXPECT_EQ(HP_Server_GetLastError(server_), SE_ILLEGAL_STATE);

  StartServer();
  HttpClient after(port_);
  ASSERT_TRUE(after.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(after.ReadRawResponse().empty());
  // The third accepted id, from after the restart, is larger than both ids from before the stop.
  EXPECT_GT(AcceptedId(3), std::max(first, second)) << "ids are never reused";
}

TEST_F(ServerTest, StopIsRefusedOnNetworkAndPoolThreads) {
  std::atomic<int> from_callback{-1};
  std::atomic<int> error{-1};
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    // Stop from inside an event callback returns FALSE with SE_ILLEGAL_STATE. The request is still
    // answered and the server stays started.
    from_callback = HP_Server_Stop(s);
    error = HP_Server_GetLastError(s);
    Answer(s, id);
    return HPR_OK;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(client.ReadRawResponse().empty());
  EXPECT_EQ(from_callback, FALSE);
  EXPECT_EQ(error, SE_ILLEGAL_STATE);
  EXPECT_EQ(HP_Server_GetState(server_), SS_STARTED);

  int from_pool = -1;
  std::thread pool_thread([&] {
    // The thread is marked as a pool thread before calling Stop, and Stop is refused there too.
    SetCurrentThreadRole(ThreadRole::kPool);
    from_pool = HP_Server_Stop(server_);
  });
  pool_thread.join();
  EXPECT_EQ(from_pool, FALSE);
  EXPECT_EQ(HP_Server_GetState(server_), SS_STARTED);
}

TEST_F(ServerTest, ConnectionExtraLastsFromAcceptToClose) {
  // The variable is static because on_accept is a capture-free lambda, and its address must stay
  // the same across all callbacks of the test.
  static int marker = 0;
  std::atomic<int> seen_in_complete{0};
  std::atomic<int> seen_in_close{0};
  recorder().on_accept = [](HP_HttpServer s, HP_CONNID id) {
    HP_Server_SetConnectionExtra(s, id, &marker);
  };
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    PVOID extra = nullptr;
    if (HP_Server_GetConnectionExtra(s, id, &extra) && extra == &marker) ++seen_in_complete;
    Answer(s, id);
    return HPR_OK;
  };
  recorder().on_close = [&](HP_HttpServer s, HP_CONNID id) {
    PVOID extra = nullptr;
    if (HP_Server_GetConnectionExtra(s, id, &extra) && extra == &marker) ++seen_in_close;
    // Sending is over during OnClose; the remote address is still known.
    EXPECT_FALSE(HP_Server_IsConnected(s, id));
    TCHAR address[64];
    int length = sizeof address;
    USHORT port = 0;
    EXPECT_TRUE(HP_Server_GetRemoteAddress(s, id, address, &length, &port));
  };
  HttpClient client(port_);
  // Two pipelined requests: the extra is seen in each of the two completes and in the one close.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(client.ReadRawResponse().empty());
  EXPECT_FALSE(client.ReadRawResponse().empty());
  client.Close();
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent("close " + std::to_string(id) + " 5 0"));
  EXPECT_EQ(seen_in_complete, 2);
  EXPECT_EQ(seen_in_close, 1);
  ASSERT_TRUE(Eventually([&] { return HP_Server_GetConnectionCount(server_) == 0; }));
  // The output is preset to a known pointer. A failed lookup for the closed id must leave it
  // unchanged.
  PVOID untouched = &marker;
  EXPECT_FALSE(HP_Server_GetConnectionExtra(server_, id, &untouched));
  EXPECT_EQ(untouched, &marker) << "unknown id leaves the output alone";
}

TEST_F(ServerTest, SendResponseWritesExactBytes) {
  struct Case {
    const char* why;
    USHORT status;
    const char* reason;
    std::vector<HP_THeader> headers;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"caller headers in order, then Content-Length and Connection",
       200,
       nullptr,
       {{"B", "2"}, {"A", "1"}},
       "xyz",
       "HTTP/1.1 200 OK\r\nB: 2\r\nA: 1\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nxyz"},
      {"a given reason is used, an empty body still gets Content-Length: 0",
       404,
       "Gone Away",
       {},
       "",
       "HTTP/1.1 404 Gone Away\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"unknown code: three asterisks",
       418,
       nullptr,
       {},
       "",
       "HTTP/1.1 418 ***\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"an empty reason leaves the trailing blank",
       200,
       "",
       {},
       "",
       "HTTP/1.1 200 \r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"caller's content-length (any case) replaces ours and is not checked",
       200,
       nullptr,
       {{"content-length", "10"}},
       "",
       "HTTP/1.1 200 OK\r\ncontent-length: 10\r\nConnection: keep-alive\r\n\r\n"},
      {"caller's connection header (any case) replaces ours",
       200,
       nullptr,
       {{"CONNECTION", "close"}},
       "a",
       "HTTP/1.1 200 OK\r\nCONNECTION: close\r\nContent-Length: 1\r\n\r\na"},
  };
  for (const Case& c : cases) {
    // The callback captures the current case by reference and is replaced each iteration, before
    // that case's client connects.
    recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
      EXPECT_TRUE(HP_HttpServer_SendResponse(
          s, id, c.status, c.reason, c.headers.data(), static_cast<int>(c.headers.size()),
          reinterpret_cast<const BYTE*>(c.body.data()), static_cast<int>(c.body.size())));
      return HPR_OK;
    };
    HttpClient client(port_);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
    // The bytes, not a response read by its framing: one case announces a body it never sends.
    EXPECT_EQ(client.Read(c.expected.size()), c.expected) << c.why;
    // Each case opens a new connection, so case n is the (n+1)th accept. For example, the third
    // case has index 2 and waits on AcceptedId(3).
    ASSERT_TRUE(
        recorder().WaitForEvent("handled " + std::to_string(AcceptedId(&c - &cases[0] + 1))));
  }
}

TEST_F(ServerTest, SendResponseRefusesUnsafeHeadsAndNullBody) {
  // Header lists that would not reach the client as the lines the caller meant.
  const std::vector<std::vector<HP_THeader>> bad_headers = {
      {{"X", "a\r\nInjected: 1"}},
      {{"X\n", "a"}},
      {{"Content-Length ", "7"}},
      {{"", "x"}},
      {{nullptr, "y"}},
      {{"X", "a\x01"}},
      {{"A", "1"}, {"B C", "2"}},
  };
  // A real file exists, so a SendLocalFile refusal can only come from the header list.
  char file_name[] = "/tmp/quillmere-sendfile-XXXXXX";
  const int fd = ::mkstemp(file_name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "file", 4), 4);
  ::close(fd);

  std::vector<std::string> accepted;  // what the engine took that it should have refused
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    // Any call that succeeds, or that fails with an errno other than EINVAL, is recorded. An empty
    // list at the end means every call was refused with EINVAL.
    auto check = [&](bool ok, const std::string& what) {
      if (ok || errno != EINVAL) accepted.push_back(what);
    };
    for (const auto& headers : bad_headers) {
      // The label uses the last header's name, since in the two-header case the bad one is last. A
      // null name is shown as "(null)".
      const std::string what = headers.back().name ? headers.back().name : "(null)";
      const int count = static_cast<int>(headers.size());
      check(HP_HttpServer_SendResponse(s, id, 200, nullptr, headers.data(), count, nullptr, 0),
            "SendResponse " + what);
      check(HP_HttpServer_SendLocalFile(s, id, file_name, 200, nullptr, headers.data(), count),
            "SendLocalFile " + what);
    }
    check(HP_HttpServer_SendResponse(s, id, 200, "OK\r\n", nullptr, 0, nullptr, 0),
          "line break in the reason");
    // A null body pointer with length 5 must be refused, both for SendResponse and for a plain
    // Send.
    check(HP_HttpServer_SendResponse(s, id, 200, nullptr, nullptr, 0, nullptr, 5), "null body");
    check(HP_Server_Send(s, id, nullptr, 5), "Send with a null body");
    Answer(s, id, "fine");
    return HPR_OK;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  const std::string response = client.ReadRawResponse();
  // Had any refused call written bytes, they would come before the "fine" answer and change these
  // first 15 bytes.
  EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK") << "nothing of the refused ones went out";
  ASSERT_TRUE(recorder().WaitForEvent("handled " + std::to_string(AcceptedId())));
  EXPECT_EQ(accepted, std::vector<std::string>{});
  std::remove(file_name);
}

TEST_F(ServerTest, LocalVersionIsUsedInTheStatusLine) {
  // The fixture started the server already; the version is changed between Stop and a new start.
  ASSERT_TRUE(HP_Server_Stop(server_));
  HP_HttpServer_SetLocalVersion(server_, HV_1_0);
  StartServer();
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadRawResponse().substr(0, 13), "HTTP/1.0 200 ");
}

TEST_F(ServerTest, RequestGetters) {
  struct Seen {
    std::string method, path, query, fragment, host, type, cookie_b, all_cookies, header_a;
    USHORT version = 0, field_set = 0;
    ULONGLONG length = 0;
    DWORD header_count = 0, a_values = 0;
    bool keep_alive = false;
  };
  Seen seen;
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    seen.method = HP_HttpServer_GetMethod(s, id);
    seen.path = HP_HttpServer_GetUrlField(s, id, HUF_PATH);
    seen.query = HP_HttpServer_GetUrlField(s, id, HUF_QUERY);
    seen.fragment = HP_HttpServer_GetUrlField(s, id, HUF_FRAGMENT);
    // A path-only target has no host: the HUF_HOST field reads as an empty string, and HUF_MAX is
    // out of range and gives null.
    EXPECT_STREQ(HP_HttpServer_GetUrlField(s, id, HUF_HOST), "");
    EXPECT_EQ(HP_HttpServer_GetUrlField(s, id, HUF_MAX), nullptr);
    seen.field_set = HP_HttpServer_GetUrlFieldSet(s, id);
    seen.host = HP_HttpServer_GetHost(s, id);
    seen.type = HP_HttpServer_GetContentType(s, id);
    EXPECT_EQ(HP_HttpServer_GetContentEncoding(s, id), nullptr);
    seen.version = HP_HttpServer_GetVersion(s, id);
    seen.length = HP_HttpServer_GetContentLength(s, id);
    seen.keep_alive = HP_HttpServer_IsKeepAlive(s, id);
    LPCSTR value = nullptr;
    if (HP_HttpServer_GetCookie(s, id, "b", &value)) seen.cookie_b = value;
    HP_TCookie cookies[8];
    // count is in and out: the capacity going in, the number of cookies filled coming out.
    DWORD count = 8;
    if (HP_HttpServer_GetAllCookies(s, id, cookies, &count)) {
      for (DWORD i = 0; i < count; ++i) {
        seen.all_cookies += std::string(cookies[i].name) + "=" + cookies[i].value + ";";
      }
    }
    DWORD headers = 0;
    // Asking with no array and a zero count fails and sets the count to the number of headers, 7
    // here.
    EXPECT_FALSE(HP_HttpServer_GetAllHeaders(s, id, nullptr, &headers)) << "size query";
    seen.header_count = headers;
    LPCSTR values[1];
    DWORD capacity = 1;
    // The lookup ignores case. Two values exist for "x-a" but room was given for one, so it fails
    // and reports 2.
    EXPECT_FALSE(HP_HttpServer_GetHeaders(s, id, "x-a", values, &capacity)) << "too small";
    seen.a_values = capacity;
    if (HP_HttpServer_GetHeader(s, id, "X-A", &value)) seen.header_a = value;
    Answer(s, id);
    return HPR_OK;
  };
  HttpClient client(port_);
  // The cookie line gives "a=3;b=two;c=;". Spaces around names and values are trimmed, the
  // empty-named pair is skipped, the later a=3 replaces a=1 in a's first place, and a bare "c"
  // gets an empty value.
  ASSERT_TRUE(
      client.Send("PUT /a/b?x=1&y=2#top HTTP/1.0\r\nhost: h.example\r\nContent-Type: text/plain\r\n"
                  "X-A: 1\r\nx-a: 2\r\nCookie: a=1;  b = two ; =skipped; a=3; c\r\n"
                  "Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_FALSE(client.ReadRawResponse().empty());
  ASSERT_TRUE(recorder().WaitForEvent("handled " + std::to_string(AcceptedId())));
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/a/b");
  EXPECT_EQ(seen.query, "x=1&y=2");
  EXPECT_EQ(seen.fragment, "top");
  EXPECT_EQ(seen.field_set, (1 << HUF_PATH) | (1 << HUF_QUERY) | (1 << HUF_FRAGMENT));
  EXPECT_EQ(seen.host, "h.example");
  EXPECT_EQ(seen.type, "text/plain");
  EXPECT_EQ(seen.version, HV_1_0);
  // The content length still reads 3 in OnComplete, after the whole body has been parsed.
  EXPECT_EQ(seen.length, 3u) << "stable after the body was read";
  EXPECT_TRUE(seen.keep_alive);
  EXPECT_EQ(seen.cookie_b, "two");
  EXPECT_EQ(seen.all_cookies, "a=3;b=two;c=;");
  // The seven headers are host, Content-Type, X-A, x-a, Cookie, Connection and Content-Length. The
  // two spellings of X-A count separately.
  EXPECT_EQ(seen.header_count, 7u);
  EXPECT_EQ(seen.a_values, 2u);
  // The single-value getter returns the first X-A value, "1".
  EXPECT_EQ(seen.header_a, "1");
}

TEST_F(ServerTest, ConnectionQueries) {
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  ASSERT_NE(id, 0u);
  TCHAR address[64];
  int length = sizeof address;
  USHORT port = 0;
  ASSERT_TRUE(HP_Server_GetLocalAddress(server_, id, address, &length, &port));
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(length, 10);
  EXPECT_EQ(port, port_);
  length = 4;
  EXPECT_FALSE(HP_Server_GetRemoteAddress(server_, id, address, &length, &port));
  // A buffer of 4 is too small. The call fails and sets the length to 16, the IPv4 text size with
  // terminator.
  EXPECT_EQ(length, 16) << "too small: the IPv4 size is reported";

  HP_CONNID ids[4];
  DWORD count = 0;
  // Room for zero ids fails and reports the one connection as the needed count.
  EXPECT_FALSE(HP_Server_GetAllConnectionIDs(server_, ids, &count));
  EXPECT_EQ(count, 1u);
  count = 4;
  ASSERT_TRUE(HP_Server_GetAllConnectionIDs(server_, ids, &count));
  EXPECT_EQ(ids[0], id);
  int pending = -1;
  EXPECT_TRUE(HP_Server_GetPendingDataLength(server_, id, &pending));
  EXPECT_EQ(pending, 0);
  DWORD period = 0;
  EXPECT_TRUE(HP_Server_GetConnectPeriod(server_, id, &period));
  EXPECT_TRUE(HP_Server_GetSilencePeriod(server_, id, &period));
  EXPECT_FALSE(HP_Server_IsSecure(server_));

  // After an explicit disconnect the client sees the close. A second Disconnect on the same id
  // fails.
  ASSERT_TRUE(HP_Server_Disconnect(server_, id, TRUE));
  EXPECT_TRUE(client.WaitForClose());
  ASSERT_TRUE(recorder().WaitForEvent("close " + std::to_string(id) + " 5 0"));
  EXPECT_FALSE(HP_Server_IsConnected(server_, id));
  EXPECT_FALSE(HP_Server_Disconnect(server_, id, TRUE));
}

TEST_F(ServerTest, DisconnectSilenceConnections) {
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  // The largest DWORD is refused as a silence period, while 60000 is taken and closes nothing: the
  // client connected moments ago.
  EXPECT_FALSE(HP_Server_DisconnectSilenceConnections(server_, 0xFFFFFFFF, TRUE));
  EXPECT_TRUE(HP_Server_DisconnectSilenceConnections(server_, 60000, TRUE));
  EXPECT_TRUE(HP_Server_IsConnected(server_, id)) << "not silent for a minute";
  // A period of 0 makes every connection "long", so the one client is closed.
  EXPECT_TRUE(HP_Server_DisconnectLongConnections(server_, 0, TRUE));
  EXPECT_TRUE(client.WaitForClose());
}

// Sends from several threads at once: each send arrives whole and each thread's sends in order,
// whether written at once from the caller's thread or queued behind another.
TEST_F(ServerTest, ConcurrentSendsStayWholeAndOrdered) {
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  constexpr int kThreads = 4;
  constexpr int kSends = 500;
  const auto message = [](int thread, int i) {
    char text[32];
    // The format is "<thread:iiii" plus i%7 dots plus ">". For example, thread 2 and i=9 give
    // "<2:0009..>". No message contains '>' inside it, so '>' marks each end.
    std::snprintf(text, sizeof text, "<%d:%04d%s>", thread, i, std::string(i % 7, '.').c_str());
    return std::string(text);
  };
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSends; ++i) total += message(t, i).size();
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        const std::string m = message(t, i);
        // Two pieces through SendPackets, so a torn packet would show.
        WSABUF parts[2] = {{1, const_cast<char*>(m.data())},
                           {static_cast<ULONG>(m.size() - 1), const_cast<char*>(m.data() + 1)}};
        ASSERT_TRUE(HP_Server_SendPackets(server_, id, parts, 2));
      }
    });
  }
  // All bytes are read before the senders are joined, so the client keeps draining while the
  // threads still send.
  const std::string received = client.Read(total);
  for (auto& t : senders) t.join();
  ASSERT_EQ(received.size(), total);
  int next[kThreads] = {};
  size_t at = 0;
  while (at < received.size()) {
    const size_t end = received.find('>', at);
    ASSERT_NE(end, std::string::npos);
    const std::string m = received.substr(at, end + 1 - at);
    // The thread number is the single digit after '<', which works because kThreads is below 10.
    const int thread = m[1] - '0';
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << m;
    // Each thread's messages must arrive in index order, counted separately per thread.
    ASSERT_EQ(m, message(thread, next[thread])) << "at byte " << at;
    ++next[thread];
    at = end + 1;
  }
}

TEST_F(ServerTest, PauseReceiveHoldsDataBack) {
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(HP_Server_PauseReceive(server_, id, TRUE));
  BOOL paused = FALSE;
  ASSERT_TRUE(HP_Server_IsPauseReceive(server_, id, &paused));
  EXPECT_TRUE(paused);
  ASSERT_TRUE(client.Send("GET /late HTTP/1.1\r\n\r\n"));
  // Nothing is answered while receiving is paused; only the short 200 ms read is waited for. After
  // resuming, the held request is answered.
  EXPECT_TRUE(client.ReadRawResponse(200ms).empty()) << "nothing is read while paused";
  ASSERT_TRUE(HP_Server_PauseReceive(server_, id, FALSE));
  EXPECT_FALSE(client.ReadRawResponse().empty());
}

// The fixture does not start the server in setup, so each test can change settings before calling
// StartServer itself.
class ManualStartTest : public ServerTest {
 protected:
  ManualStartTest() { start_in_setup_ = false; }
};

TEST_F(ManualStartTest, WithoutAutoStartBytesAreRawUntilStartHttp) {
  HP_HttpServer_SetHttpAutoStart(server_, FALSE);
  StartServer();
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(client.Send("hello"));
  ASSERT_TRUE(recorder().WaitForEvent("receive " + std::to_string(id) + " hello"));
  // With HTTP auto start off, bytes reach OnReceive raw, and no handshake is recorded yet.
  EXPECT_EQ(recorder().EventsOf(id), (Events{"accept", "receive hello"})) << "no handshake yet";

  ASSERT_TRUE(HP_HttpServer_StartHttp(server_, id));
  // A second StartHttp on the same connection fails with EALREADY.
  EXPECT_FALSE(HP_HttpServer_StartHttp(server_, id));
  EXPECT_EQ(errno, EALREADY);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(client.ReadRawResponse().empty());
  const Events events = recorder().EventsOf(id);
  // Index 2 follows accept and "receive hello": HTTP handling starts on the next request.
  EXPECT_EQ(events[2], "handshake");
  EXPECT_EQ(events[3], "begin");
}

TEST_F(ManualStartTest, StartHttpRefusedWithAutoStart) {
  StartServer();
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  // With auto start on, a manual StartHttp is refused with EPERM.
  EXPECT_FALSE(HP_HttpServer_StartHttp(server_, id));
  EXPECT_EQ(errno, EPERM);
}

TEST_F(ManualStartTest, BadSettingsAndAddressesFailStart) {
  // A release delay of 50 makes Start fail with SE_INVALID_PARAM. 3000 is set back so later starts
  // can succeed.
  HP_HttpServer_SetReleaseDelay(server_, 50);
  EXPECT_FALSE(HP_Server_Start(server_, "127.0.0.1", 0));
  EXPECT_EQ(HP_Server_GetLastError(server_), SE_INVALID_PARAM);
  EXPECT_EQ(HP_Server_GetState(server_), SS_STOPPED);
  HP_HttpServer_SetReleaseDelay(server_, 3000);

  // A host name instead of a numeric address fails at socket creation, and the stop path still
  // runs to "shutdown".
  EXPECT_FALSE(HP_Server_Start(server_, "localhost", 0)) << "names are not resolved";
  EXPECT_EQ(HP_Server_GetLastError(server_), SE_SOCKET_CREATE);
  EXPECT_TRUE(recorder().WaitForEvent("shutdown")) << "a failed start runs the stop path";
  EXPECT_EQ(HP_Server_GetState(server_), SS_STOPPED);

  StartServer();
  EXPECT_FALSE(HP_Server_Start(server_, "127.0.0.1", 0)) << "already started";
  EXPECT_EQ(HP_Server_GetLastError(server_), SE_ILLEGAL_STATE);

  // A second server sharing the listener tries the first's port and fails to bind.
  HP_HttpServer other = Create_HP_HttpServer(listener_);
  EXPECT_FALSE(HP_Server_Start(other, "127.0.0.1", port_)) << "port in use";
  EXPECT_EQ(HP_Server_GetLastError(other), SE_SOCKET_BIND);
  Destroy_HP_HttpServer(other);
}

TEST_F(ManualStartTest, StopInsideStartOrStopCallbacksIsRefused) {
  // The counter is static because the callbacks are capture-free lambdas passed as plain function
  // pointers.
  static std::atomic<int> nested{-1};
  HP_Set_FN_HttpServer_OnPrepareListen(listener_, [](HP_HttpServer s, UINT_PTR) {
    nested = HP_Server_Stop(s);
    return HR_OK;
  });
  HP_Set_FN_HttpServer_OnShutdown(listener_, [](HP_HttpServer s) {
    EXPECT_FALSE(HP_Server_Start(s, "127.0.0.1", 0));
    return HR_OK;
  });
  StartServer();
  // Stop inside OnPrepareListen is refused, and the start still completes.
  EXPECT_EQ(nested, FALSE);
  EXPECT_TRUE(HP_Server_Stop(server_));
  EXPECT_EQ(HP_Server_GetState(server_), SS_STOPPED);
}

TEST_F(ManualStartTest, Ipv6LoopbackAndListenAddress) {
  if (!HP_Server_Start(server_, "::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  TCHAR address[64];
  int length = sizeof address;
  USHORT port = 0;
  ASSERT_TRUE(HP_Server_GetListenAddress(server_, address, &length, &port));
  EXPECT_STREQ(address, "::1");
  // "::1" is 3 characters, plus the terminator, giving 4.
  EXPECT_EQ(length, 4);
  EXPECT_NE(port, 0);
  length = 2;
  EXPECT_FALSE(HP_Server_GetListenAddress(server_, address, &length, &port));
  // A length of 2 is too small. The call reports 46, the IPv6 text size with terminator.
  EXPECT_EQ(length, 46) << "too small: the IPv6 size is reported";
}

TEST_F(ManualStartTest, SettingsAreStoredAndEchoed) {
  HP_Server_SetWorkerThreadCount(server_, 3);
  HP_Server_SetMaxConnectionCount(server_, 7);
  HP_TcpServer_SetSocketBufferSize(server_, 512);
  HP_TcpServer_SetKeepAliveTime(server_, 0);
  HP_Server_SetFreeBufferObjHold(server_, 5);
  HP_Server_SetSendPolicy(server_, SP_DIRECT);
  EXPECT_EQ(HP_Server_GetWorkerThreadCount(server_), 3u);
  EXPECT_EQ(HP_Server_GetMaxConnectionCount(server_), 7u);
  EXPECT_EQ(HP_TcpServer_GetSocketBufferSize(server_), 512u);
  EXPECT_EQ(HP_TcpServer_GetKeepAliveTime(server_), 0u);
  EXPECT_EQ(HP_Server_GetFreeBufferObjHold(server_), 5u);
  EXPECT_EQ(HP_Server_GetSendPolicy(server_), SP_DIRECT);
  // Release delay, auto start and local version were not set in this test. These are the values a
  // fresh server reports.
  EXPECT_EQ(HP_HttpServer_GetReleaseDelay(server_), 3000u);
  EXPECT_TRUE(HP_HttpServer_IsHttpAutoStart(server_));
  EXPECT_EQ(HP_HttpServer_GetLocalVersion(server_), HV_1_1);
  StartServer();
}

TEST_F(ManualStartTest, MaxConnectionCountClosesExtraSocketsSilently) {
  // Nobody can make room: the one connection waits for the application's answer.
  recorder().on_complete = [](HP_HttpServer, HP_CONNID) { return HPR_OK; };
  HP_Server_SetMaxConnectionCount(server_, 1);
  StartServer();
  HttpClient first(port_);
  ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(recorder().WaitForEvent("handled " + std::to_string(AcceptedId(1))));
  HttpClient second(port_);
  // With one slot and no connection that can be closed to make room, the new socket is closed. The
  // first connection keeps "handled" as its last event.
  EXPECT_TRUE(second.WaitForClose());
  EXPECT_EQ(HP_Server_GetConnectionCount(server_), 1u);
  EXPECT_EQ(recorder().EventsOf(AcceptedId(1)).back(), "handled") << "the first one stays";
}

TEST_F(ManualStartTest, SmallSocketBufferLimitsBodyPieces) {
  HP_TcpServer_SetSocketBufferSize(server_, 64);
  StartServer();
  HttpClient client(port_);
  const std::string body(1000, 'b');
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + body));
  ASSERT_FALSE(client.ReadRawResponse().empty());
  // The counters are written from the server's threads, so they are read under the recorder's own
  // mutex.
  std::lock_guard lock(recorder().mutex);
  EXPECT_EQ(recorder().body_bytes, 1000u);
  // With a 64-byte socket buffer, the 1000-byte body arrives whole but in pieces of at most 64
  // bytes.
  EXPECT_LE(recorder().largest_body_piece, 64);
}

}  // namespace
}  // namespace quillmere::testing
