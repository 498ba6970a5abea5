// Whatever a client sends ends in a parse error or a close: oversized headers, large bodies,
// half-closed and reset sockets, clients that stop reading, bytes after the last request,
// random garbage. Other connections keep being served and nothing is left behind.
#include <errno.h>
#include <http_parser.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "hpsocket/server.h"
#include "tests/hpsocket/server_test_support.h"

namespace quillmere::testing {
namespace {

TEST_F(ServerTest, HeadersOver80KiBAreAParseError) {
  HttpClient client(port_);
  client.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(client.WaitForClose());
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(id, SO_RECEIVE, ECANCELED)));
  const Events events = recorder().EventsOf(id);
  EXPECT_TRUE(HasPrefix(events, "parse-error " + std::to_string(HPE_HEADER_OVERFLOW)));
  EXPECT_FALSE(HasPrefix(events, "complete"));
}

// Every refused request is answered before the close: its status, "Connection: close" and one
// line of text; OnParseError still fires. A body over the limit is refused before it is sent.
TEST_F(ServerTest, ParseErrorsAreAnsweredBeforeTheClose) {
  ASSERT_TRUE(HP_Server_Stop(server_));
  HP_HttpServer_SetMaxBodySize(server_, 1000);
  EXPECT_EQ(HP_HttpServer_GetMaxBodySize(server_), 1000u);
  StartServer();
  const struct {
    const char* why;
    std::string request;
    const char* status_line;
    int error;
  } cases[] = {
      {"a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       HPE_INVALID_HEADER_TOKEN},
      {"a body over the limit, announced", "POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", HPE_CB_headers_complete},
      {"a head over 80 KiB", "GET / HTTP/1.1\r\nX: " + std::string(81 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", HPE_HEADER_OVERFLOW},
      {"a transfer coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", HPE_INVALID_TRANSFER_ENCODING},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       HPE_INVALID_VERSION},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00", "HTTP/1.1 400 Bad Request", HPE_INVALID_METHOD},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HttpClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadRawResponse();
    EXPECT_EQ(answer.rfind(std::string(c.status_line) + "\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
    const std::string text = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line: " << text;
    std::string rest;
    EXPECT_TRUE(client.WaitForClose(5s, &rest));
    EXPECT_EQ(rest, "") << "nothing after the answer";
    const HP_CONNID id = AcceptedId(++n);
    ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(id, SO_RECEIVE, ECANCELED)));
    const Events events = recorder().EventsOf(id);
    EXPECT_TRUE(HasPrefix(events, "parse-error " + std::to_string(c.error))) << c.error;
    const std::string status = std::string(c.status_line).substr(9, 3);
    EXPECT_TRUE(std::ranges::any_of(events, [&](const std::string& e) {
      return e.starts_with("parse-error ") && e.ends_with(" answered " + status);
    })) << "OnParseError can tell the status it is answered with";
    EXPECT_FALSE(HasPrefix(events, "headers")) << "nothing of the head reached the application";
  }
}

// A chunked body passes the limit with a chunk: the pieces before reached the application, the
// rest is refused with 413.
TEST_F(ServerTest, AChunkedBodyOverTheLimitIsRefusedAtTheChunkThatPassesIt) {
  ASSERT_TRUE(HP_Server_Stop(server_));
  HP_HttpServer_SetMaxBodySize(server_, 8);
  StartServer();
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent("body " + std::to_string(id) + " hello"));
  ASSERT_TRUE(client.Send("5\r\nworld\r\n0\r\n\r\n"));
  EXPECT_EQ(client.ReadRawResponse().rfind("HTTP/1.1 413 ", 0), 0u);
  EXPECT_TRUE(client.WaitForClose());
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(id, SO_RECEIVE, ECANCELED)));
  EXPECT_TRUE(HasPrefix(recorder().EventsOf(id), "parse-error " + std::to_string(HPE_CB_body)));
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(id), "complete"));
}

// An application that answers a request itself before refusing it is not answered over.
TEST_F(ServerTest, ARequestTheApplicationAnsweredIsNotAnsweredTwice) {
  recorder().on_headers_complete = [](HP_HttpServer s, HP_CONNID id) {
    static const char kText[] = "no";
    HP_HttpServer_SendResponse(s, id, 403, nullptr, nullptr, 0,
                               reinterpret_cast<const BYTE*>(kText), 2);
    return HPR_ERROR;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadRawResponse().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  std::string rest;
  EXPECT_TRUE(client.WaitForClose(5s, &rest));
  EXPECT_EQ(rest, "");
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(id, SO_RECEIVE, ECANCELED)));
  EXPECT_TRUE(std::ranges::any_of(recorder().EventsOf(id), [](const std::string& e) {
    return e.starts_with("parse-error ") && e.ends_with(" answered 0");
  })) << "the engine's answer is not given";
}

TEST_F(ServerTest, LargeBodyIsStreamedInPieces) {
  {
    std::lock_guard lock(recorder().mutex);
    recorder().record_body = false;
  }
  constexpr size_t kSize = 8 * 1024 * 1024;
  HttpClient client(port_);
  ASSERT_TRUE(
      client.Send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
  const std::string piece(64 * 1024, 'z');
  for (size_t sent = 0; sent < kSize; sent += piece.size()) ASSERT_TRUE(client.Send(piece));
  EXPECT_FALSE(client.ReadRawResponse().empty());
  std::lock_guard lock(recorder().mutex);
  EXPECT_EQ(recorder().body_bytes, kSize);
  EXPECT_LE(recorder().largest_body_piece, 4096) << "one socket read at most";
}

TEST_F(ServerTest, HalfClosedClientGetsItsAnswerThenTheClose) {
  std::atomic<HP_CONNID> waiting{0};
  HoldRequests(waiting);  // answered later from the test thread
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET /late HTTP/1.1\r\n\r\n"));
  client.ShutdownWrite();
  ASSERT_TRUE(Eventually([&] { return waiting != 0; }));
  Answer(server_, waiting, "late");
  EXPECT_EQ(client.ReadRawResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nlate");
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(recorder().WaitForEvent(CloseEvent(waiting, SO_CLOSE, 0)));
}

TEST_F(ServerTest, ResetInTheMiddleOfARequest) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial"));
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent("body " + std::to_string(id) + " partial"));
  client.Reset();
  ASSERT_TRUE(recorder().WaitForClose(id));
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(id), "complete"));
  EXPECT_TRUE(Eventually([&] { return HP_Server_GetConnectionCount(server_) == 0; }));
}

// The application still holds the request when the client goes away; its late calls fail
// cleanly and reading the request meanwhile is safe.
TEST_F(ServerTest, ResetWhileTheAnswerIsPending) {
  std::atomic<HP_CONNID> waiting{0};
  HoldRequests(waiting);
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET /gone HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return waiting != 0; }));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (const char* path = HP_HttpServer_GetUrlField(server_, waiting, HUF_PATH)) {
        EXPECT_STREQ(path, "/gone");
      }
      HP_HttpServer_IsKeepAlive(server_, waiting);
    }
  });
  client.Reset();
  ASSERT_TRUE(recorder().WaitForClose(waiting));
  stop = true;
  reader.join();
  ASSERT_TRUE(Eventually([&] { return HP_Server_GetConnectionCount(server_) == 0; }));
  EXPECT_FALSE(HP_HttpServer_SendResponse(server_, waiting, 200, nullptr, nullptr, 0, nullptr, 0));
  EXPECT_EQ(errno, EBADSLT);
  EXPECT_FALSE(HP_HttpServer_Release(server_, waiting));
}

TEST_F(ServerTest, ClientThatStopsReadingDoesNotStallOthers) {
  // Every answer to the client that stops reading is a megabyte; the others get small ones.
  const std::string big(1024 * 1024, 'r');
  std::atomic<HP_CONNID> greedy_id{0};
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    Answer(s, id, id == greedy_id ? std::string_view(big) : std::string_view("ok"));
    return HPR_OK;
  };
  HttpClient greedy(port_);
  const HP_CONNID id = AcceptedId();
  greedy_id = id;
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(greedy.Send(batch));
  // The socket is full once answers wait in the engine's queue. The engine stops parsing when
  // an answer leaves more than a megabyte there; the kernel may still take some of it later, so
  // the queue can fall below that again while parsing waits for it to drain.
  int pending = 0;
  ASSERT_TRUE(Eventually(
      [&] { return HP_Server_GetPendingDataLength(server_, id, &pending) && pending > 0; }));

  HttpClient other(port_);
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(other.ReadRawResponse().empty());
  ASSERT_TRUE(recorder().WaitForEvent("handled " + std::to_string(AcceptedId(2))));

  ASSERT_TRUE(HP_Server_GetPendingDataLength(server_, id, &pending));
  EXPECT_LE(pending, 3 * 1024 * 1024) << "the queue stays bounded";
  size_t completed = 0;
  for (const std::string& e : recorder().EventsOf(id)) completed += e == "complete";
  EXPECT_LT(completed, 200u) << "parsing waits for the queue to drain";

  greedy.Reset();
  ASSERT_TRUE(recorder().WaitForClose(id));
}

// After an upgrade that is not WebSocket the application echoes the raw bytes; a client that sends
// without reading is no longer read from while more than a megabyte waits to go back to it, and
// is read again as it takes the echo.
TEST_F(ServerTest, ARawEchoStopsReadingWhileItsOutputWaits) {
  {
    std::lock_guard lock(recorder().mutex);
    recorder().record_receive = false;
  }
  recorder().on_receive = [](HP_HttpServer s, HP_CONNID id, const BYTE* data, int length) {
    return HP_Server_Send(s, id, data, length) ? HR_OK : HR_ERROR;
  };
  // A client with small socket buffers, so the server's side fills first.
  constexpr int kSmall = 64 * 1024;
  HttpClient client(port_, {.receiveBuffer = kSmall, .sendBuffer = kSmall});
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nUpgrade: raw\r\nConnection: upgrade\r\n\r\n"));
  const int fd = client.fd();  // the sender below writes on its own thread
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(
      recorder().WaitForEvent("upgrade " + std::to_string(id) + " " + std::to_string(HUT_UNKNOWN)));

  // 32 MiB: far more than the socket buffers of both sides hold.
  constexpr size_t kTotal = 32 * 1024 * 1024;
  std::string stream(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) stream[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    while (sent < kTotal) {
      const ssize_t n =
          ::send(fd, stream.data() + sent, std::min<size_t>(kTotal - sent, 65536), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  // The sender stops moving once everything between it and the engine is full.
  size_t last = 0;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(100ms);
    still = sent == last ? still + 1 : 0;
    last = sent;
  }
  EXPECT_LT(sent, kTotal) << "the engine stopped reading";
  int pending = 0;
  ASSERT_TRUE(HP_Server_GetPendingDataLength(server_, id, &pending));
  EXPECT_LE(pending, 1024 * 1024 + 64 * 1024) << "what waits to go out stays bounded";

  std::string echoed;
  echoed.reserve(kTotal);
  client.ReadInPieces(
      kTotal, [&](std::string_view piece, std::int64_t) { echoed.append(piece); }, 65536, 10s);
  sender.join();
  client.Close();
  EXPECT_EQ(sent, kTotal);
  EXPECT_TRUE(echoed == stream) << "every byte echoed, in order (" << echoed.size() << " bytes)";
}

TEST_F(ServerTest, BytesAfterARequestThatIsNotKeptAlive) {
  recorder().on_complete = [](HP_HttpServer s, HP_CONNID id) {
    // Answer without releasing: the engine itself refuses what follows.
    HP_HttpServer_SendResponse(s, id, 200, nullptr, nullptr, 0,
                               reinterpret_cast<const BYTE*>("done"), 4);
    return HPR_OK;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\nXYZ"));
  EXPECT_EQ(client.ReadRawResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone")
      << "the answer goes out before the close";
  std::string rest;
  EXPECT_TRUE(client.WaitForClose(5s, &rest));
  EXPECT_EQ(rest, "") << "no answer to the bytes after it: that one said it was the last";
  const HP_CONNID id = AcceptedId();
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(id, SO_RECEIVE, ECANCELED)));
  EXPECT_TRUE(
      HasPrefix(recorder().EventsOf(id), "parse-error " + std::to_string(HPE_CLOSED_CONNECTION)));
  EXPECT_TRUE(std::ranges::any_of(recorder().EventsOf(id), [](const std::string& e) {
    return e.starts_with("parse-error ") && e.ends_with(" answered 0");
  })) << "no answer";
}

TEST_F(ServerTest, ReleaseForcesTheCloseWhenTheQueueDoesNotDrain) {
  ASSERT_TRUE(HP_Server_Stop(server_));
  HP_HttpServer_SetReleaseDelay(server_, 100);
  StartServer();
  const std::string huge(32 * 1024 * 1024, 'h');
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    Answer(s, id, huge);
    HP_HttpServer_Release(s, id);
    return HPR_OK;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  const HP_CONNID id = AcceptedId();
  // The client reads nothing, so the queue cannot drain; the release delay ends it.
  ASSERT_TRUE(recorder().WaitForClose(id));
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(ServerTest, IncomingDataOnAReleasedConnectionClosesIt) {
  recorder().on_complete = [](HP_HttpServer s, HP_CONNID id) {
    // Released although keep-alive; the answer is written before anything else happens.
    Answer(s, id, "x");
    HP_HttpServer_Release(s, id);
    return HPR_OK;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\nGET /more HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(client.ReadRawResponse().empty());
  EXPECT_TRUE(client.WaitForClose());
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(AcceptedId(), SO_CLOSE, 0)));
  const Events events = recorder().EventsOf(AcceptedId());
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 1)
      << "the waiting request is not parsed after the release";
}

TEST_F(ServerTest, CallbackResultsThatStopParsing) {
  // HPR_ERROR from OnHeadersComplete or OnBody is a parse error; OnUpgrade refusing closes
  // silently.
  recorder().on_headers_complete = [](HP_HttpServer s, HP_CONNID id) {
    LPCSTR value = nullptr;
    return HP_HttpServer_GetHeader(s, id, "X-Fail", &value) ? HPR_ERROR : HPR_OK;
  };
  recorder().on_upgrade = [](HP_HttpServer, HP_CONNID, En_HP_HttpUpgradeType) { return HPR_ERROR; };
  HttpClient failing(port_);
  ASSERT_TRUE(failing.Send("GET / HTTP/1.1\r\nX-Fail: 1\r\n\r\n"));
  EXPECT_TRUE(failing.WaitForClose());
  const HP_CONNID first = AcceptedId(1);
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(first, SO_RECEIVE, ECANCELED)));
  EXPECT_TRUE(HasPrefix(recorder().EventsOf(first),
                        "parse-error " + std::to_string(HPE_CB_headers_complete)));

  HttpClient upgrading(port_);
  ASSERT_TRUE(upgrading.Send("CONNECT h:1 HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(upgrading.WaitForClose());
  const HP_CONNID second = AcceptedId(2);
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(second, SO_RECEIVE, ECANCELED)));
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(second), "parse-error"));

  recorder().on_body = [](HP_HttpServer, HP_CONNID, int) { return HPR_ERROR; };
  HttpClient refusedBody(port_);
  ASSERT_TRUE(refusedBody.Send("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_TRUE(refusedBody.WaitForClose());
  const HP_CONNID third = AcceptedId(3);
  ASSERT_TRUE(recorder().WaitForEvent(CloseEvent(third, SO_RECEIVE, ECANCELED)));
  EXPECT_TRUE(HasPrefix(recorder().EventsOf(third), "parse-error " + std::to_string(HPE_CB_body)));
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(third), "complete")) << "the request never completes";
}

TEST_F(ServerTest, RandomGarbageNeverHurtsTheServer) {
  std::mt19937 random(12345);
  const std::string prefixes[] = {"", "GET / HTTP/1.1\r\n",
                                  "POST / HTTP/1.1\r\nContent-Length: 3\r\n",
                                  "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"};
  for (int i = 0; i < 200; ++i) {
    std::string junk = prefixes[i % 4];
    const size_t length = random() % 300;
    for (size_t j = 0; j < length; ++j) junk += static_cast<char>(random() % 256);
    HttpClient client(port_);
    client.Send(junk);
    if (i % 3 == 0) {
      client.Reset();
    } else {
      client.Close();
    }
  }
  EXPECT_TRUE(Eventually([&] { return HP_Server_GetConnectionCount(server_) == 0; }));
  HttpClient fine(port_);
  ASSERT_TRUE(fine.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(fine.ReadRawResponse().empty());
}

TEST_F(ServerTest, BlockingCallbackDoesNotStallOtherConnections) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    if (std::string(HP_HttpServer_GetUrlField(s, id, HUF_PATH)) == "/block") {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
    }
    Answer(s, id);
    return HPR_OK;
  };
  // An idle server's watcher sleeps until a callback starts; the blocking one must wake it.
  std::this_thread::sleep_for(5 * kStallCheck);
  HttpClient blocking(port_);
  ASSERT_TRUE(blocking.Send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(recorder().WaitForEvent("complete " + std::to_string(AcceptedId(1))));
  for (int i = 0; i < 3; ++i) {
    HttpClient other(port_);
    ASSERT_TRUE(other.Send("GET /free HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(other.ReadRawResponse().empty()) << "served while another callback blocks";
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(blocking.ReadRawResponse().empty());
  ASSERT_TRUE(recorder().WaitForEvent("handled " + std::to_string(AcceptedId(1))));
}

TEST_F(ServerTest, RejectedAcceptGivesNoFurtherEvents) {
  ASSERT_TRUE(HP_Server_Stop(server_));
  static std::atomic<int> accepts{0};
  accepts = 0;
  HP_Set_FN_HttpServer_OnAccept(listener_, [](HP_HttpServer, HP_CONNID, UINT_PTR) {
    ++accepts;
    return HR_ERROR;
  });
  StartServer();
  HttpClient client(port_);
  client.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(Eventually([&] { return HP_Server_GetConnectionCount(server_) == 0; }));
  EXPECT_EQ(accepts, 1);
  const Events events = recorder().Snapshot();
  EXPECT_FALSE(HasPrefix(events, "close ")) << "no OnClose for a rejected connection";
  EXPECT_FALSE(HasPrefix(events, "begin "));
}

}  // namespace
}  // namespace quillmere::testing
