// A connection as host of its HTTP stage (http_stage.h, which parses through the request gate
// and resumes after answers): the parse events, upgrades and parse errors.
#include <errno.h>

#include <string>

#include "hpsocket/connection.h"
#include "hpsocket/connection_calls.h"

namespace quillmere {

// ------------------------------------------------------------- the HTTP stage's host --

void Connection::ResumeHttp() {
  QUILLMERE_ASSERT_ON_STRAND();
  http_.Resume();
}

bool Connection::OnStrand() const {
  return serial_.running_here();
}

bool Connection::HttpClosed() {
  return closed_;
}

bool Connection::HttpStopped() {
  return closed_ || closing_;
}

bool Connection::ReleaseRequested() {
  return released_.load(std::memory_order_relaxed);
}

bool Connection::PeerGone() {
  return read_eof_;
}

size_t Connection::MaxBodySize() {
  return settings().max_body_size;
}

void Connection::ParsingResumed() {
  last_progress_.store(SteadyNow(), std::memory_order_relaxed);
}

void Connection::ReadOn() {
  QUILLMERE_ASSERT_ON_STRAND();
  DoRead();
}

void Connection::CloseAfterAnswers() {
  QUILLMERE_ASSERT_ON_STRAND();
  CloseAfterDrain(SO_CLOSE, 0);
}

void Connection::Upgraded(char* rest, size_t size) {
  QUILLMERE_ASSERT_ON_STRAND();
  HttpRequest& request = http_.request();
  if (CallParse(server_.listener().on_upgrade, request.upgrade_type()) != HPR_OK) {
    Close(SO_RECEIVE, ECANCELED);
    return;
  }
  const bool websocket = request.upgrade_type() == HUT_WEB_SOCKET;
  request.ClearTexts();
  if (websocket) {
    websocket_ = std::make_unique<WebSocketStage>(static_cast<WebSocketHost&>(*this));
  }
  stage_.store(websocket ? Stage::kWebSocket : Stage::kRaw, std::memory_order_release);
  last_progress_.store(SteadyNow(), std::memory_order_relaxed);
  waiting_.store(Waiting::kUpgraded, std::memory_order_relaxed);
  if (size > 0) Consume(rest, size);
}

void Connection::ParseFailed(int code, const char* description, Refusal refusal) {
  QUILLMERE_ASSERT_ON_STRAND();
  CallParse(server_.listener().on_parse_error, code, description);
  AnswerRefusal(refusal);
  CloseAfterDrain(SO_RECEIVE, ECANCELED);
}

// The engine's own decision: a refused request gets an answer that says why before the close
// (the status, "Connection: close", one line of text), so a client can tell a malformed request
// from a lost connection. Not when the application answered the request itself already.
void Connection::AnswerRefusal(Refusal refusal) {
  if (refusal == Refusal::kNone || http_.answered_early()) return;
  thread_local std::string answer;
  answer.clear();
  AppendRefusal(refusal, settings().local_version, answer);
  const WSABUF buffer{static_cast<ULONG>(answer.size()), answer.data()};
  Queue(&buffer, 1, /*answers=*/false);
}

// ---------------------------------------------------------------------------- parse events --

int Connection::OnMessageBegin() {
  // The head's clock starts with the read that brought its first byte (kept as the stamp).
  waiting_.store(Waiting::kHead, std::memory_order_relaxed);
  http_.RequestBegins();
  return CallParse(server_.listener().on_message_begin);
}

int Connection::OnRequestLine(const char* method, const char* url) {
  return CallParse(server_.listener().on_request_line, method, url);
}

int Connection::OnHeader(const char* name, const char* value) {
  return CallParse(server_.listener().on_header, name, value);
}

int Connection::OnHeadersComplete() {
  // From here the body has to keep moving.
  last_progress_.store(SteadyNow(), std::memory_order_relaxed);
  waiting_.store(Waiting::kBody, std::memory_order_relaxed);
  return CallParse(server_.listener().on_headers_complete);
}

int Connection::OnBody(const char* data, size_t size) {
  return CallParse(server_.listener().on_body, reinterpret_cast<const BYTE*>(data),
                   static_cast<int>(size));
}

int Connection::OnChunkHeader(int size) {
  return CallParse(server_.listener().on_chunk_header, size);
}

int Connection::OnChunkComplete() {
  return CallParse(server_.listener().on_chunk_complete);
}

int Connection::OnMessageComplete() {
  QUILLMERE_ASSERT_ON_STRAND();
  // Shut before the callback: the application may answer from inside it (step 1 of the
  // stage's resume protocol).
  http_.RequestComplete();
  waiting_.store(Waiting::kNextRequest, std::memory_order_relaxed);
  return CallParse(server_.listener().on_message_complete);
}

}  // namespace quillmere
