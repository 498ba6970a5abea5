#include "http/request_worker.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "http/handlers.h"
#include "http/http_service.h"
#include "http/message_record.h"
#include "http/task_pool.h"
#include "metrics/counters.h"
#include "output/output.h"
#include "output/received_message.h"
#include "runlog/run_log.h"
#include "text/ascii.h"
#include "text/codepage.h"
#include "text/text_slice.h"
#include "text/url_decode.h"

namespace quillmere {
namespace {

constexpr USHORT kStatusOk = 200;

// The body as text: the bytes before its first zero byte, all of them when there is none.
std::string_view UpToFirstZero(std::string_view bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

// Milliseconds since the Unix epoch on the local wall clock.
std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bytes after the last "/" of percent-decoded bytes (UTF-8 or not: "/" is never part of a
// longer character in either encoding that reaches here).
std::string_view AfterLastSlash(std::string_view decoded) {
  const std::size_t slash = decoded.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : decoded.substr(slash + 1);
}

// The request's body, which came with its task. A TBT_ATTACH block is taken over (the task then
// frees nothing), so a large body is given back as soon as the worker is done with it; a copy
// or a reference stays the task's.
class TaskBody {
 public:
  explicit TaskBody(TSocketTask& task)
      : bytes_(reinterpret_cast<const char*>(task.buf), task.buf != nullptr ? task.bufLen : 0) {
    if (task.bufType == TBT_ATTACH && task.buf != nullptr) {
      owned_ = const_cast<BYTE*>(task.buf);
      task.buf = nullptr;
      task.bufLen = 0;
    }
  }
  ~TaskBody() { Free(); }
  TaskBody(const TaskBody&) = delete;
  TaskBody& operator=(const TaskBody&) = delete;

  std::string_view bytes() const { return bytes_; }
  void Free() {
    std::free(owned_);
    owned_ = nullptr;
    bytes_ = {};
  }

 private:
  std::string_view bytes_;
  BYTE* owned_ = nullptr;
};

}  // namespace

std::span<const HeaderRecord> ReplyHeaders() {
  // The body is the message as GBK text: said so, and never to be sniffed as anything else (a
  // message that looks like HTML must not run as a page of this origin).
  static const std::array<HeaderRecord, 3> headers = {
      HeaderRecord{"Accept", "text/plain, text/html"},
      HeaderRecord{"Content-Type", "text/plain; charset=GBK"},
      HeaderRecord{"X-Content-Type-Options", "nosniff"}};
  return headers;
}

void RequestWorker(TSocketTask* task) {
  TSocketTask record{};
  if (!TaskPool::CopyTask(task, record)) {
    AppendOutput(kTaskCopyFailedLine);
    return;
  }
  const std::int64_t receivedMs = WallClockMs();
  HttpServerComponent& server = ProgramHttpService().component();
  const auto sender = static_cast<HP_HttpServer>(record.sender);
  const HP_CONNID connID = record.connID;

  // Whatever the method; freed however the worker returns.
  TaskBody body(*task);
  if (server.IsUpgrade(sender, connID)) return;  // the connection now carries raw data

  const std::string method = server.GetMethod(sender, connID);
  // Every request has a method; none means the engine no longer knows the connection, and with
  // it nothing of the request: rather than show it as an empty line, leave it.
  if (method.empty()) return;
  const std::string path = server.GetUrlField(sender, connID, HUF_PATH);

  if (method == "HEAD") {
    const bool keepAlive = server.IsKeepAlive(sender, connID);
    server.SendResponse(sender, connID, kStatusOk, std::nullopt, ReplyHeaders());
    if (!keepAlive) server.Release(sender, connID);
    return;
  }

  std::string message;
  // GET and POST messages are published as records (output/received_message.h) once shown.
  std::optional<ReceivedMessage> published;
  if (method == "GET" || method == "POST") {
    published.emplace();
    published->receivedMs = receivedMs;
    published->scheme = SchemeOf(sender);
    published->method = method;
    // Asked before the clock, which may take long: the client may have gone meanwhile.
    server.GetRemoteAddress(sender, connID, published->peerAddress, published->peerPort);
  }
  if (method == "GET") {
    // The whole path is decoded before it is cut, so %2F separates too.
    message = TextAfterLast(UrlDecode(path, DecodeAs::kUtf8ToGbk), "/");
    const RunLogStamp stamp = AppendRunLog(message);
    published->runLogStamp = stamp.unixSeconds;
    published->stampFromNetwork = stamp.fromNetwork;
    published->clockTime = stamp.clockTime;
    const std::string decoded = UrlDecode(path, DecodeAs::kRawBytes);
    SetMessageTexts(*published, AfterLastSlash(decoded), message);
  } else if (method == "POST") {
    // Decoded to its bytes first, which the record reads as UTF-8, then converted as UrlDecode's
    // kUtf8ToGbk would; an ASCII body needs no conversion and becomes the message itself, so a
    // large body is held at most twice more here, as before.
    std::string decoded = UrlDecode(UpToFirstZero(body.bytes()), DecodeAs::kRawBytes);
    if (AsciiPrefix(decoded) == decoded.size()) {
      message = std::move(decoded);
      SetMessageTexts(*published, message, message);
    } else {
      message = Utf8ToGbk(decoded);
      SetMessageTexts(*published, decoded, message);
    }
  }
  // Gone before the message is shown and answered: a large message is held as few times as can
  // be, and given back as soon as it can.
  body.Free();
  AppendOutput(message);
  if (published) {
    Counters().Message(method == "POST", published->scheme == "https").Add();
    PublishMessage(std::move(*published));
  }
  // Read before answering: once answered, the engine goes on parsing the connection's next
  // request, and the flag would then describe that one.
  const bool keepAlive = server.IsKeepAlive(sender, connID);
  server.SendResponse(sender, connID, kStatusOk, std::nullopt, ReplyHeaders(), message);
  if (!keepAlive) server.Release(sender, connID);
}

}  // namespace quillmere
