// Test support for the HTTP server engine: a fixture that runs a server on 127.0.0.1 (port chosen
// by the OS) whose callbacks record every event, and the tests' loopback client.
#ifndef QUILLMERE_TESTS_HPSOCKET_SERVER_TEST_SUPPORT_H
#define QUILLMERE_TESTS_HPSOCKET_SERVER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hpsocket/HPSocket4C.h"
#include "tests/support/http_client.h"

namespace quillmere::testing {

using namespace std::chrono_literals;

/// The tests' loopback client (tests/support/http_client.h): raw bytes out, responses in, every
/// read bounded by a timeout (5 s unless told).
using test_support::HttpClient;

/// What the recording callbacks saw. One global instance per test (the callbacks are plain
/// function pointers); every member is guarded by `mutex`.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // e.g. "begin 3", "line 3 GET /x", "close 3 5 0"
  /// Runs in OnMessageComplete; the default answers "ok" at once and releases when not
  /// keep-alive.
  std::function<En_HP_HttpParseResult(HP_HttpServer, HP_CONNID)> on_complete;
  std::function<En_HP_HttpParseResult(HP_HttpServer, HP_CONNID)> on_headers_complete;
  /// Decides OnBody's result from the piece's length; HPR_OK when unset.
  std::function<En_HP_HttpParseResult(HP_HttpServer, HP_CONNID, int)> on_body;
  std::function<En_HP_HttpParseResult(HP_HttpServer, HP_CONNID, En_HP_HttpUpgradeType)> on_upgrade;
  std::function<En_HP_HandleResult(HP_HttpServer, HP_CONNID, const BYTE*, int)> on_receive;
  std::function<void(HP_HttpServer, HP_CONNID)> on_accept;
  /// OnAccept refuses (HR_ERROR) the connections for which it holds; none when unset.
  std::function<bool(HP_CONNID)> refuse_accept;
  std::function<void(HP_HttpServer, HP_CONNID)> on_close;
  bool record_body = true;     // "body" events; off for large bodies
  bool record_receive = true;  // the bytes of "receive" events; off for large streams
  size_t body_bytes = 0;
  int largest_body_piece = 0;

  void Add(std::string event);
  /// Waits until `done(events)` holds; false after the timeout.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout = 5s);
  /// Waits until an event equal to `event` was recorded.
  bool WaitForEvent(const std::string& event, std::chrono::milliseconds timeout = 5s);
  /// Waits until connection `id` has closed, whatever the operation and error.
  bool WaitForClose(HP_CONNID id, std::chrono::milliseconds timeout = 5s);
  /// Events of one connection, without the connection id ("begin", "line GET /x", …).
  std::vector<std::string> EventsOf(HP_CONNID id);
  std::vector<std::string> Snapshot();
  void Clear();
};

/// The events of one connection, as Recorder::EventsOf gives them.
using Events = std::vector<std::string>;

/// The event recorded when connection `id` closes: "close <id> <operation> <error code>".
std::string CloseEvent(HP_CONNID id, int operation, int error);

/// True when one of `events` starts with `prefix`.
bool HasPrefix(const Events& events, std::string_view prefix);

/// Polls `condition` until it holds (for state the engine reports without an event, such as
/// the table entry that goes just after OnClose); false after the timeout.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

/// Answers a request the way most tests want: 200, body `body`, release when not keep-alive.
void Answer(HP_HttpServer server, HP_CONNID id, std::string_view body = "ok");

/// A started server with every callback installed and recording into `recorder()`.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Creates the server without starting it (for tests that change settings first).
  void Create();
  /// Starts on 127.0.0.1 port 0 and reads the port back.
  void StartServer();
  Recorder& recorder() { return *recorder_; }
  /// The id of the n-th accepted connection (1-based), waiting for it.
  HP_CONNID AcceptedId(size_t n = 1);
  /// Leaves every complete request unanswered, for the test to deal with; `held` gets the id of
  /// the connection whose request came last (0 until one has come).
  void HoldRequests(std::atomic<HP_CONNID>& held) {
    recorder().on_complete = [&held](HP_HttpServer, HP_CONNID id) {
      held = id;
      return HPR_OK;
    };
  }

  HP_HttpServerListener listener_ = nullptr;
  HP_HttpServer server_ = nullptr;
  USHORT port_ = 0;
  bool start_in_setup_ = true;
  bool secure_ = false;  // Create makes an HTTPS server

 private:
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace quillmere::testing

#endif  // QUILLMERE_TESTS_HPSOCKET_SERVER_TEST_SUPPORT_H
