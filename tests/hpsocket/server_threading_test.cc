// What the engine relies on from Asio's scheduler (server.cc): its io_context, built with
// concurrency hint 1, is still run by several worker threads at once, with full locking; work an
// application thread hands over (answering or closing a connection) goes to the shared queue and
// is run by an idle worker while another worker is blocked in a callback; and the other
// connections go on being served meanwhile (the stall watcher wakes a worker for them). These
// tests fail if Asio (or the hint) comes to behave otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/hpsocket/server_test_support.h"

namespace quillmere::testing {
namespace {

std::string Id(HP_CONNID id) {
  return std::to_string(id);
}

bool HasEventStarting(const std::vector<std::string>& events, const std::string& prefix) {
  for (const std::string& e : events) {
    if (e.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

size_t CountOf(const std::vector<std::string>& events, const std::string& event) {
  size_t n = 0;
  for (const std::string& e : events) n += e == event ? 1 : 0;
  return n;
}

// How long a blocked callback waits for the work it handed over; far above the stall watcher's
// period, far below what a test may take.
constexpr auto kHandOverBound = 3s;

struct HandOverCase {
  const char* name;
  // What the other connection sends first (its request is held unanswered when it has one).
  const char* other_sends;
  // Done inside the blocked callback: hands work for `other` to the engine.
  void (*act)(HP_HttpServer server, HP_CONNID other);
  // The event on `other` that shows the handed-over work ran (a prefix).
  std::string (*done_event)(HP_CONNID other);
  // How many times that event must have been seen.
  size_t done_count;
};

const HandOverCase kHandOverCases[] = {
    {"a forced disconnect of another connection closes it", "",
     [](HP_HttpServer server, HP_CONNID other) { HP_Server_Disconnect(server, other, TRUE); },
     [](HP_CONNID other) { return "close " + Id(other) + " "; }, 1},
    {"answering another connection parses its pipelined request",
     "GET /held HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
     [](HP_HttpServer server, HP_CONNID other) { Answer(server, other); },
     [](HP_CONNID other) { return "complete " + Id(other); }, 2},
};

TEST_F(ServerTest, WorkAnApplicationThreadHandsOverRunsWhileACallbackBlocksAWorker) {
  for (const HandOverCase& c : kHandOverCases) {
    SCOPED_TRACE(c.name);
    recorder().Clear();
    std::atomic<HP_CONNID> other{0};
    std::atomic<bool> ran_while_blocked{false};
    recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
      const std::string path = HP_HttpServer_GetUrlField(s, id, HUF_PATH);
      if (path == "/held") return HPR_OK;  // answered later, by the application thread
      if (path == "/block") {
        // As a pool thread would: the work is handed over from outside the engine's workers,
        // while this worker stays in the callback until it has run.
        std::thread application([&] { c.act(s, other.load()); });
        const std::string done = c.done_event(other.load());
        ran_while_blocked = recorder().WaitFor(
            [&](const std::vector<std::string>& events) {
              if (c.done_count == 1) return HasEventStarting(events, done);
              return CountOf(events, done) >= c.done_count;
            },
            kHandOverBound);
        application.join();
      }
      Answer(s, id);
      return HPR_OK;
    };

    HttpClient waiting(port_);
    ASSERT_TRUE(recorder().WaitFor([](const std::vector<std::string>& events) {
      return HasEventStarting(events, "accept ");
    }));
    for (const std::string& e : recorder().Snapshot()) {
      if (e.rfind("accept ", 0) == 0) other = std::stoull(e.substr(7));  // the only one so far
    }
    if (*c.other_sends) {
      ASSERT_TRUE(waiting.Send(c.other_sends));
      ASSERT_TRUE(recorder().WaitForEvent("complete " + Id(other.load())));
    }

    HttpClient blocking(port_);
    ASSERT_TRUE(blocking.Send("GET /block HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(blocking.ReadRawResponse().empty());
    EXPECT_TRUE(ran_while_blocked.load())
        << "the work handed over waited for the blocked callback to return";
    waiting.Close();
    blocking.Close();
    ASSERT_TRUE(Eventually([&] { return HP_Server_GetConnectionCount(server_) == 0; }));
  }
}

TEST_F(ServerTest, OtherConnectionsAreServedWhileACallbackBlocksAWorker) {
  // Two callbacks at once, each waiting for the other to begin (several workers run handlers at
  // the same time), and a third connection answered while both still wait.
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};
  std::atomic<bool> met{false};
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    const std::string path = HP_HttpServer_GetUrlField(s, id, HUF_PATH);
    if (path == "/block") {
      ++blocked;
      if (Eventually([&] { return blocked.load() == 2; }, kHandOverBound)) met = true;
      Eventually([&] { return release.load(); }, 2 * kHandOverBound);
    }
    Answer(s, id);
    return HPR_OK;
  };
  HttpClient first(port_);
  HttpClient second(port_);
  ASSERT_TRUE(first.Send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.Send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return met.load(); }, 2 * kHandOverBound))
      << "the two callbacks did not run at the same time";
  HttpClient third(port_);
  ASSERT_TRUE(third.Send("GET /free HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(third.ReadRawResponse().empty()) << "not served while two workers were blocked";
  release = true;
  EXPECT_FALSE(first.ReadRawResponse().empty());
  EXPECT_FALSE(second.ReadRawResponse().empty());
}

}  // namespace
}  // namespace quillmere::testing
