#include "http/request_worker.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "http/http_service.h"
#include "http/task_pool.h"
#include "output/output.h"
#include "runlog/run_log.h"
#include "text/text_slice.h"
#include "text/url_decode.h"

namespace quillmere {
namespace {

constexpr USHORT kStatusOk = 200;

// The body as text: the bytes before its first zero byte, all of them when there is none.
std::string_view UpToFirstZero(std::string_view bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

}  // namespace

std::span<const HeaderRecord> ReplyHeaders() {
  static const std::array<HeaderRecord, 1> headers = {
      HeaderRecord{"Accept", "text/plain, text/html"}};
  return headers;
}

void RequestWorker(TSocketTask* task) {
  TSocketTask record{};
  if (!TaskPool::CopyTask(task, record)) {
    AppendOutput(kTaskCopyFailedLine);
    return;
  }
  HttpServerComponent& server = ProgramHttpService().component();
  const auto sender = static_cast<HP_HttpServer>(record.sender);
  const HP_CONNID connID = record.connID;

  // Taken whatever the method, so a body that a GET or PUT carries does not reach the next
  // request.
  const std::string body = ProgramHttpService().records().TakeBody(server, sender, connID);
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
  if (method == "GET") {
    // The whole path is decoded before it is cut, so %2F separates too.
    message = TextAfterLast(UrlDecode(path, DecodeAs::kUtf8ToGbk), "/");
    AppendRunLog(message);
  } else if (method == "POST") {
    message = UrlDecode(UpToFirstZero(body), DecodeAs::kUtf8ToGbk);
  }
  AppendOutput(message);
  // Read before answering: once answered, the engine goes on parsing the connection's next
  // request, and the flag would then describe that one.
  const bool keepAlive = server.IsKeepAlive(sender, connID);
  server.SendResponse(sender, connID, kStatusOk, std::nullopt, ReplyHeaders(), message);
  if (!keepAlive) server.Release(sender, connID);
}

}  // namespace quillmere
