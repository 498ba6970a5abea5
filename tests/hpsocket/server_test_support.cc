/*
 * Gives HTTP server tests a set of recording callbacks and a fixture that runs the server. Each
 * callback appends a text event to the one Recorder that g_recorder points at, and some of them
 * hand their result to hooks that a test sets. SetUp makes the recorder, points g_recorder at it,
 * installs the callbacks on the listener, and only then creates and, by default, starts the
 * server. TearDown undoes these steps in reverse order. Tests block in Recorder::WaitFor until
 * Add's notification shows the events they expect.
 */
#include "tests/hpsocket/server_test_support.h"

#include <algorithm>
#include <thread>

namespace quillmere::testing {
namespace {

// Set in SetUp and nulled in TearDown. The callbacks dereference it unchecked, so they may only
// run while a fixture holds a live recorder.
Recorder* g_recorder = nullptr;

std::string Id(HP_CONNID id) {
  return std::to_string(id);
}

En_HP_HandleResult OnPrepareListen(HP_HttpServer, UINT_PTR) {
  g_recorder->Add("prepare");
  return HR_OK;
}
En_HP_HandleResult OnAccept(HP_HttpServer s, HP_CONNID id, UINT_PTR) {
  g_recorder->Add("accept " + Id(id));
  if (g_recorder->on_accept) g_recorder->on_accept(s, id);
  if (g_recorder->refuse_accept && g_recorder->refuse_accept(id)) return HR_ERROR;
  return HR_OK;
}
En_HP_HandleResult OnHandShake(HP_HttpServer, HP_CONNID id) {
  g_recorder->Add("handshake " + Id(id));
  return HR_OK;
}
En_HP_HandleResult OnReceive(HP_HttpServer s, HP_CONNID id, const BYTE* data, int length) {
  // The flag is copied under the mutex and the lock is dropped before Add, because Add takes the
  // same non-recursive std::mutex and would deadlock if it were still held.
  bool record = false;
  {
    std::lock_guard lock(g_recorder->mutex);
    record = g_recorder->record_receive;
  }
  if (record) {
    g_recorder->Add("receive " + Id(id) + " " +
                    std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
  }
  return g_recorder->on_receive ? g_recorder->on_receive(s, id, data, length) : HR_OK;
}
En_HP_HandleResult OnClose(HP_HttpServer s, HP_CONNID id, En_HP_SocketOperation op, int error) {
  // The hook runs before the close event is recorded, so a test that has waited for the close also
  // knows the hook has finished.
  if (g_recorder->on_close) g_recorder->on_close(s, id);
  g_recorder->Add("close " + Id(id) + " " + std::to_string(op) + " " + std::to_string(error));
  return HR_OK;
}
En_HP_HandleResult OnShutdown(HP_HttpServer) {
  g_recorder->Add("shutdown");
  return HR_OK;
}
En_HP_HttpParseResult OnMessageBegin(HP_HttpServer, HP_CONNID id) {
  g_recorder->Add("begin " + Id(id));
  return HPR_OK;
}
En_HP_HttpParseResult OnRequestLine(HP_HttpServer, HP_CONNID id, LPCSTR method, LPCSTR url) {
  g_recorder->Add("line " + Id(id) + " " + method + " " + url);
  return HPR_OK;
}
En_HP_HttpParseResult OnHeader(HP_HttpServer, HP_CONNID id, LPCSTR name, LPCSTR value) {
  g_recorder->Add("header " + Id(id) + " " + name + ": " + value);
  return HPR_OK;
}
En_HP_HttpParseResult OnHeadersComplete(HP_HttpServer s, HP_CONNID id) {
  g_recorder->Add("headers " + Id(id));
  return g_recorder->on_headers_complete ? g_recorder->on_headers_complete(s, id) : HPR_OK;
}
En_HP_HttpParseResult OnBody(HP_HttpServer s, HP_CONNID id, const BYTE* data, int length) {
  // Counters are updated under the lock, which is released before Add for the same reason as in
  // OnReceive. For example, pieces of 10 and 30 bytes leave body_bytes at 40 and
  // largest_body_piece at 30.
  std::unique_lock lock(g_recorder->mutex);
  g_recorder->body_bytes += static_cast<size_t>(length);
  g_recorder->largest_body_piece = std::max(g_recorder->largest_body_piece, length);
  const bool record = g_recorder->record_body;
  lock.unlock();
  if (record) {
    g_recorder->Add("body " + Id(id) + " " +
                    std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
  }
  return g_recorder->on_body ? g_recorder->on_body(s, id, length) : HPR_OK;
}
En_HP_HttpParseResult OnChunkHeader(HP_HttpServer, HP_CONNID id, int length) {
  g_recorder->Add("chunk " + Id(id) + " " + std::to_string(length));
  return HPR_OK;
}
En_HP_HttpParseResult OnChunkComplete(HP_HttpServer, HP_CONNID id) {
  g_recorder->Add("chunk-done " + Id(id));
  return HPR_OK;
}
En_HP_HttpParseResult OnMessageComplete(HP_HttpServer s, HP_CONNID id) {
  g_recorder->Add("complete " + Id(id));
  if (g_recorder->on_complete) {
    const En_HP_HttpParseResult result = g_recorder->on_complete(s, id);
    // Lets a test wait until the callback is done with the test's data (the client may have
    // its answer earlier, and the socket is no synchronisation the race detector knows).
    g_recorder->Add("handled " + Id(id));
    return result;
  }
  // Without a hook, upgrade requests get no HTTP answer, so the connection stays with on_upgrade
  // and the engine.
  if (!HP_HttpServer_IsUpgrade(s, id)) Answer(s, id);
  return HPR_OK;
}
En_HP_HttpParseResult OnUpgrade(HP_HttpServer s, HP_CONNID id, En_HP_HttpUpgradeType type) {
  g_recorder->Add("upgrade " + Id(id) + " " + std::to_string(type));
  return g_recorder->on_upgrade ? g_recorder->on_upgrade(s, id, type) : HPR_OK;
}
En_HP_HttpParseResult OnParseError(HP_HttpServer s, HP_CONNID id, int code, LPCSTR desc) {
  // The event also records the status the engine reports for the parse error, so tests can check
  // both.
  g_recorder->Add("parse-error " + Id(id) + " " + std::to_string(code) + " " + desc + " answered " +
                  std::to_string(HP_HttpServer_GetParseErrorStatus(s, id)));
  return HPR_OK;
}

}  // namespace

// ---------------------------------------------------------------------------- Recorder --

void Recorder::Add(std::string event) {
  {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Notifies after the lock is released, so woken waiters can take the mutex at once.
  changed.notify_all();
}

bool Recorder::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // The predicate is evaluated under the lock. The call returns its last value, which is false
  // only if the timeout passed while it still failed.
  return changed.wait_for(lock, timeout, [&] { return done(events); });
}

bool Recorder::WaitForEvent(const std::string& event, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<std::string>& all) {
        return std::find(all.begin(), all.end(), event) != all.end();
      },
      timeout);
}

bool Recorder::WaitForClose(HP_CONNID id, std::chrono::milliseconds timeout) {
  // The trailing space keeps id 1 from matching "close 12 ...".
  const std::string closed = "close " + std::to_string(id) + " ";
  return WaitFor([&](const std::vector<std::string>& all) { return HasPrefix(all, closed); },
                 timeout);
}

std::vector<std::string> Recorder::EventsOf(HP_CONNID id) {
  const std::string tag = " " + std::to_string(id);
  std::vector<std::string> out;
  std::lock_guard lock(mutex);
  for (const std::string& e : events) {
    const size_t space = e.find(' ');
    if (space == std::string::npos) continue;
    const std::string rest = e.substr(space);
    if (rest == tag) {
      out.push_back(e.substr(0, space));
    } else if (rest.compare(0, tag.size() + 1, tag + " ") == 0) {
      out.push_back(e.substr(0, space) + rest.substr(tag.size()));
    }
  }
  return out;
}

std::vector<std::string> Recorder::Snapshot() {
  std::lock_guard lock(mutex);
  return events;
}

void Recorder::Clear() {
  std::lock_guard lock(mutex);
  events.clear();
}

std::string CloseEvent(HP_CONNID id, int operation, int error) {
  return "close " + std::to_string(id) + " " + std::to_string(operation) + " " +
         std::to_string(error);
}

bool HasPrefix(const Events& events, std::string_view prefix) {
  return std::any_of(events.begin(), events.end(),
                     [&](const std::string& e) { return e.starts_with(prefix); });
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The deadline is checked only after the condition fails, so the condition is tried at least
    // once even with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void Answer(HP_HttpServer server, HP_CONNID id, std::string_view body) {
  HP_HttpServer_SendResponse(server, id, 200, nullptr, nullptr, 0,
                             reinterpret_cast<const BYTE*>(body.data()),
                             static_cast<int>(body.size()));
  // Non-keep-alive connections are released only after the response has been handed to the engine.
  if (!HP_HttpServer_IsKeepAlive(server, id)) HP_HttpServer_Release(server, id);
}

// -------------------------------------------------------------------------- ServerTest --

void ServerTest::SetUp() {
  recorder_ = std::make_unique<Recorder>();
  // Set before any callback is installed or the server exists, so no callback can see a null
  // recorder.
  g_recorder = recorder_.get();
  listener_ = Create_HP_HttpServerListener();
  HP_Set_FN_HttpServer_OnPrepareListen(listener_, OnPrepareListen);
  HP_Set_FN_HttpServer_OnAccept(listener_, OnAccept);
  HP_Set_FN_HttpServer_OnHandShake(listener_, OnHandShake);
  HP_Set_FN_HttpServer_OnReceive(listener_, OnReceive);
  HP_Set_FN_HttpServer_OnClose(listener_, OnClose);
  HP_Set_FN_HttpServer_OnShutdown(listener_, OnShutdown);
  HP_Set_FN_HttpServer_OnMessageBegin(listener_, OnMessageBegin);
  HP_Set_FN_HttpServer_OnRequestLine(listener_, OnRequestLine);
  HP_Set_FN_HttpServer_OnHeader(listener_, OnHeader);
  HP_Set_FN_HttpServer_OnHeadersComplete(listener_, OnHeadersComplete);
  HP_Set_FN_HttpServer_OnBody(listener_, OnBody);
  HP_Set_FN_HttpServer_OnChunkHeader(listener_, OnChunkHeader);
  HP_Set_FN_HttpServer_OnChunkComplete(listener_, OnChunkComplete);
  HP_Set_FN_HttpServer_OnMessageComplete(listener_, OnMessageComplete);
  HP_Set_FN_HttpServer_OnUpgrade(listener_, OnUpgrade);
  HP_Set_FN_HttpServer_OnParseError(listener_, OnParseError);
  // The server is built around the listener, which therefore has to outlive it; TearDown destroys
  // the server before the listener.
  Create();
  if (start_in_setup_) StartServer();
}

void ServerTest::Create() {
  // Does nothing if a server already exists, so secure_ only has an effect when set before the
  // first call.
  if (!server_)
    server_ = secure_ ? Create_HP_HttpsServer(listener_) : Create_HP_HttpServer(listener_);
}

void ServerTest::StartServer() {
  // Port 0 lets the OS choose the port. A failed ASSERT returns from this function at once,
  // leaving port_ at 0.
  ASSERT_TRUE(HP_Server_Start(server_, "127.0.0.1", 0)) << HP_Server_GetLastErrorDesc(server_);
  TCHAR address[64];
  int length = sizeof address;
  ASSERT_TRUE(HP_Server_GetListenAddress(server_, address, &length, &port_));
  ASSERT_NE(port_, 0);
}

void ServerTest::TearDown() {
  // Stops only a started server, since start_in_setup_ may be false or the test may have stopped
  // it already.
  if (HP_Server_GetState(server_) == SS_STARTED) {
    EXPECT_TRUE(HP_Server_Stop(server_));
  }
  // The destroy call matches the constructor that Create chose from secure_.
  if (secure_) {
    Destroy_HP_HttpsServer(server_);
  } else {
    Destroy_HP_HttpServer(server_);
  }
  Destroy_HP_HttpServerListener(listener_);
  // Nulled before the recorder is freed, so the pointer never refers to a destroyed object.
  g_recorder = nullptr;
  recorder_.reset();
}

HP_CONNID ServerTest::AcceptedId(size_t n) {
  HP_CONNID id = 0;
  // Counts the "accept " events in order; with n = 2, the id comes from the second one. The 7
  // characters of "accept " are skipped before parsing. If the wait times out, the result of
  // WaitFor is ignored and the function returns 0.
  recorder().WaitFor([&](const std::vector<std::string>& all) {
    size_t seen = 0;
    for (const std::string& e : all) {
      if (e.rfind("accept ", 0) == 0 && ++seen == n) {
        id = std::stoull(e.substr(7));
        return true;
      }
    }
    return false;
  });
  return id;
}

}  // namespace quillmere::testing
