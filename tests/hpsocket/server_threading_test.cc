// What the engine relies on from Asio's scheduler: its io_context is run by several worker
// threads (server.cc), so work that a callback hands to another connection while it blocks its
// own worker is run by another worker, within a bound, not when the callback returns. An
// io_context built for one thread (concurrency hint 1) keeps such work in the blocked thread's
// private queue; these tests fail if the engine's io_context (or Asio) comes to behave so.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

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

TEST_F(ServerTest, WorkHandedOverFromABlockedCallbackRunsOnAnotherWorker) {
  for (const HandOverCase& c : kHandOverCases) {
    SCOPED_TRACE(c.name);
    recorder().Clear();
    std::atomic<HP_CONNID> other{0};
    std::atomic<bool> ran_while_blocked{false};
    recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
      const std::string path = HP_HttpServer_GetUrlField(s, id, HUF_PATH);
      if (path == "/held") return HPR_OK;  // answered later, from the blocked callback
      if (path == "/block") {
        c.act(s, other.load());
        // This worker stays in the callback until the other connection's work has run.
        const std::string done = c.done_event(other.load());
        ran_while_blocked = recorder().WaitFor(
            [&](const std::vector<std::string>& events) {
              if (c.done_count == 1) return HasEventStarting(events, done);
              return CountOf(events, done) >= c.done_count;
            },
            kHandOverBound);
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

}  // namespace
}  // namespace quillmere::testing
