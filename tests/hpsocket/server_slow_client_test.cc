// Slow, idle and departing clients: a request that stalls is closed after the request timeout
// (a head however it trickles, a body once it stops), an upgraded connection without traffic after
// its own limit, a full table makes room by closing the connection idle or stalled longest, a
// request whose client left stays readable until the application has dealt with it, and bytes
// pipelined after a request that is not kept alive always end the same way.
#include <errno.h>
#include <http_parser.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/hpsocket/server_test_support.h"

namespace quillmere::testing {
namespace {

class SlowClientTest : public ServerTest {
 protected:
  SlowClientTest() { start_in_setup_ = false; }
};

TEST_F(SlowClientTest, StalledRequestsCloseAfterTheTimeoutAndIdleOnesStay) {
  HP_HttpServer_SetRequestTimeout(server_, 300);
  EXPECT_EQ(HP_HttpServer_GetRequestTimeout(server_), 300u);
  StartServer();
  // Each connection's id is taken once it is accepted, before the next connects: accepts on
  // different workers may be told in any order.
  HttpClient half(port_);  // half a request head, then nothing
  ASSERT_TRUE(half.Send("GET /slow HTTP/1.1\r\nHost: x"));
  const HP_CONNID halfId = AcceptedId(1);
  HttpClient silent(port_);  // connects and sends nothing at all
  const HP_CONNID silentId = AcceptedId(2);
  HttpClient kept(port_);  // a whole request, then idle between requests
  ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(kept.ReadRawResponse().empty());
  const HP_CONNID ids[] = {halfId, silentId, AcceptedId(3)};

  EXPECT_TRUE(half.WaitForClose(3s));
  EXPECT_TRUE(silent.WaitForClose(3s));
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(ids[0], SO_RECEIVE, ETIMEDOUT)));
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(ids[1], SO_RECEIVE, ETIMEDOUT)));
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(ids[0]), "complete"))
      << "no answer for half a request";

  // Well past the timeout, the kept-alive connection still serves.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(kept.Send("GET /again HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(kept.ReadRawResponse().empty());
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(ids[2]), "close"));
}

// A head has the request timeout from its first byte, however it trickles: a byte now and then
// does not keep it alive. The first request's time runs from the connection's start, so line
// ends sent before it do not either.
TEST_F(SlowClientTest, AHeadThatTricklesIsClosedAtItsDeadline) {
  HP_HttpServer_SetRequestTimeout(server_, 300);
  StartServer();
  HttpClient kept(port_);  // trickles its second request's head
  ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(kept.ReadRawResponse().empty());
  ASSERT_TRUE(kept.Send("GET /slow HTTP/1.1\r\n"));
  HttpClient blank(port_);  // line ends before its first request
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      kept.Send("X");
      blank.Send("\r\n");
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(kept.WaitForClose(3s)) << "closed while it still trickles";
  EXPECT_TRUE(blank.WaitForClose(3s));
  stop = true;
  trickle.join();
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(AcceptedId(1), SO_RECEIVE, ETIMEDOUT)));
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(AcceptedId(2), SO_RECEIVE, ETIMEDOUT)));
}

// After an upgrade, a connection with no traffic either way for the upgraded idle timeout is
// closed; one whose peer keeps sending (and reading the echo) stays.
TEST_F(SlowClientTest, AnUpgradedConnectionWithoutTrafficIsClosed) {
  HP_HttpServer_SetUpgradedIdleTimeout(server_, 300);
  EXPECT_EQ(HP_HttpServer_GetUpgradedIdleTimeout(server_), 300u);
  StartServer();
  recorder().on_receive = [](HP_HttpServer s, HP_CONNID id, const BYTE* data, int length) {
    return HP_Server_Send(s, id, data, length) ? HR_OK : HR_ERROR;
  };
  const std::string raw = "GET / HTTP/1.1\r\nUpgrade: raw\r\nConnection: upgrade\r\n\r\n";
  HttpClient silent(port_);
  ASSERT_TRUE(silent.Send(raw));
  const HP_CONNID silentId = AcceptedId(1);  // before the next connects, as above
  HttpClient websocket(port_);
  ASSERT_TRUE(
      websocket.Send("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"));
  const HP_CONNID websocketId = AcceptedId(2);
  HttpClient talking(port_);
  ASSERT_TRUE(talking.Send(raw));
  const HP_CONNID talkingId = AcceptedId(3);
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 900ms) {
    ASSERT_TRUE(talking.Send("x"));
    ASSERT_EQ(talking.Read(1), "x");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent.WaitForClose(100ms));
  EXPECT_TRUE(websocket.WaitForClose(100ms));
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(silentId, SO_RECEIVE, ETIMEDOUT)));
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(websocketId, SO_RECEIVE, ETIMEDOUT)));
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(talkingId), "close")) << "the one that talks stays";
}

TEST_F(SlowClientTest, ABodyThatKeepsComingIsNotStalled) {
  HP_HttpServer_SetRequestTimeout(server_, 300);
  StartServer();
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {  // 8 x 100 ms: longer than the timeout in all, never silent
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send("b"));
  }
  EXPECT_FALSE(client.ReadRawResponse().empty());
}

// Room is made whatever the stage: a head that has trickled in since long ago counts as stalled
// from its first byte, and goes before a connection that is merely idle since later.
TEST_F(SlowClientTest, FullTableClosesTheConnectionStalledLongestWhateverItsStage) {
  HP_Server_SetMaxConnectionCount(server_, 2);
  StartServer();
  HttpClient trickling(port_);
  ASSERT_TRUE(trickling.Send("GET / HTTP/1.1\r\nX: "));
  ASSERT_NE(AcceptedId(1), 0u);
  std::this_thread::sleep_for(100ms);
  HttpClient idle(port_);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(idle.ReadRawResponse().empty());
  for (int i = 0; i < 4; ++i) {  // bytes keep coming, later than the idle one's last
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(trickling.Send("y"));
  }
  HttpClient arriving(port_);
  ASSERT_TRUE(arriving.Send("GET /in HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(arriving.ReadRawResponse().empty()) << "the new client is served";
  EXPECT_TRUE(trickling.WaitForClose()) << "the head stalled longest made room";
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(AcceptedId(1), SO_CLOSE, 0)));
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(idle.ReadRawResponse().empty()) << "the idle one stays";
}

// Room is made only for a connection the application accepts: first a flood of sockets it
// refuses (an address outside its allowlist), which closes none of the clients it serves.
TEST_F(SlowClientTest, FullTableClosesTheLongestIdleToAdmitANewClientButNotForARefusedOne) {
  HP_Server_SetMaxConnectionCount(server_, 2);
  StartServer();
  HttpClient older(port_);
  ASSERT_TRUE(older.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(older.ReadRawResponse().empty());
  std::this_thread::sleep_for(50ms);
  HttpClient newer(port_);
  ASSERT_TRUE(newer.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(newer.ReadRawResponse().empty());

  std::atomic<bool> refusing{true};
  recorder().refuse_accept = [&](HP_CONNID) { return refusing.load(); };
  for (int i = 0; i < 20; ++i) {
    HttpClient refused(port_);
    EXPECT_TRUE(refused.WaitForClose()) << i;
  }
  for (HttpClient* served : {&older, &newer}) {
    ASSERT_TRUE(served->Send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(served->ReadRawResponse().empty()) << "a refused socket made room";
  }

  refusing = false;
  HttpClient arriving(port_);
  ASSERT_TRUE(arriving.Send("GET /in HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(arriving.ReadRawResponse().empty()) << "the new client is served";
  EXPECT_TRUE(older.WaitForClose()) << "the connection idle longest made room";
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(AcceptedId(1), SO_CLOSE, 0)));
  ASSERT_TRUE(newer.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(newer.ReadRawResponse().empty()) << "the other one stays";
}

// A client that leaves right after its request: the request's getters keep answering until the
// application answers it; the failed answer ends that.
TEST_F(ServerTest, RequestOfAClientThatLeftStaysReadableUntilAnswered) {
  std::atomic<HP_CONNID> waiting{0};
  HoldRequests(waiting);
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("POST /left?q=1 HTTP/1.1\r\nContent-Length: 2\r\nX-A: b\r\n\r\nhi"));
  ASSERT_TRUE(Eventually([&] { return waiting != 0; }));
  HP_Server_SetConnectionExtra(server_, waiting, &waiting);
  client.Reset();
  ASSERT_TRUE(recorder().WaitForClose(waiting));
  ASSERT_TRUE(Eventually([&] { return HP_Server_GetConnectionCount(server_) == 0; }));
  ASSERT_TRUE(HP_Server_Stop(server_)) << "kept across Stop too: queued workers may still read it";

  EXPECT_STREQ(HP_HttpServer_GetMethod(server_, waiting), "POST");
  EXPECT_STREQ(HP_HttpServer_GetUrlField(server_, waiting, HUF_PATH), "/left");
  LPCSTR value = nullptr;
  EXPECT_TRUE(HP_HttpServer_GetHeader(server_, waiting, "X-A", &value));
  EXPECT_STREQ(value, "b");
  PVOID extra = nullptr;
  EXPECT_TRUE(HP_Server_GetConnectionExtra(server_, waiting, &extra));
  EXPECT_EQ(extra, &waiting);
  EXPECT_FALSE(HP_Server_IsConnected(server_, waiting));

  EXPECT_FALSE(HP_HttpServer_SendResponse(server_, waiting, 200, nullptr, nullptr, 0, nullptr, 0));
  EXPECT_EQ(errno, EBADSLT);
  EXPECT_EQ(HP_HttpServer_GetMethod(server_, waiting), nullptr) << "answered: forgotten";
}

// A client that resets at once, perhaps before the server has even accepted it: what it sent is
// still read, so its request is complete and readable like any other.
TEST_F(ServerTest, RequestOfAClientThatResetsAtOnceIsStillDelivered) {
  std::mutex mutex;
  std::vector<std::string> paths;
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    std::lock_guard lock(mutex);
    paths.push_back(HP_HttpServer_GetUrlField(s, id, HUF_PATH));
    return HPR_OK;
  };
  constexpr int kClients = 20;
  for (int i = 0; i < kClients; ++i) {
    HttpClient client(port_);
    ASSERT_TRUE(client.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    client.Reset();
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return paths.size() == kClients;
  }));
}

// Bytes that come after a released request do not cost the client the answer it has not read
// yet: the server shuts its side and lets them drain instead of resetting the connection, which
// would throw away what the system still held for the client.
TEST_F(ServerTest, LateBytesAfterAReleaseDoNotResetTheAnswerAway) {
  // Static: the network thread reads it, and only the socket tells this thread when it is done.
  static const std::string body(256 * 1024, 'z');
  recorder().on_complete = [](HP_HttpServer s, HP_CONNID id) {
    HP_HttpServer_SendResponse(s, id, 200, nullptr, nullptr, 0,
                               reinterpret_cast<const BYTE*>(body.data()),
                               static_cast<int>(body.size()));
    HP_HttpServer_Release(s, id);
    return HPR_OK;
  };
  // A client with a small receive buffer, set before it connects, so the answer can only trickle.
  HttpClient client(port_, {.timeout = 20s, .receiveBuffer = 16 * 1024});
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // the server has released; the client has read nothing
  ASSERT_TRUE(client.Send("GET /late HTTP/1.1\r\n\r\n"));
  const std::string received = client.ReadUntilClose();  // until the end, or a reset
  const size_t head = received.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(received.size() - head - 4, body.size()) << "the whole answer, then the end";
}

// Whichever thread runs first, bytes sent after a request that is not kept alive give the parse
// error once the answer is out, and the answer always arrives whole.
TEST_F(ServerTest, BytesAfterAClosingRequestGiveTheSameOutcomeEveryTime) {
  recorder().on_complete = [](HP_HttpServer s, HP_CONNID id) {
    std::thread([s, id] { Answer(s, id, "done"); }).detach();  // answers and releases
    return HPR_OK;
  };
  for (int round = 1; round <= 20; ++round) {
    HttpClient client(port_);
    ASSERT_TRUE(
        client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET /more HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadRawResponse(),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
    EXPECT_TRUE(client.WaitForClose());
    const HP_CONNID id = AcceptedId(static_cast<size_t>(round));
    ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(id, SO_RECEIVE, ECANCELED))) << round;
    EXPECT_TRUE(
        HasPrefix(recorder().EventsOf(id), "parse-error " + std::to_string(HPE_CLOSED_CONNECTION)))
        << "round " << round;
  }
}

}  // namespace
}  // namespace quillmere::testing
