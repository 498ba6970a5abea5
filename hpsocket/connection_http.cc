// A connection's HTTP stage: requests parsed one at a time through the request gate, the parse
// events, upgrades and parse errors.
#include <errno.h>

#include <string>

#include "hpsocket/connection.h"
#include "hpsocket/connection_calls.h"

namespace quillmere {

void Connection::ConsumeHttp(char* data, size_t size) {
  QUILLMERE_ASSERT_ON_STRAND();
  // Input already waiting goes first: a resume is on its way for it. A shut gate parks the
  // strand; the answer resumes it.
  if (!pending_input_.empty() || !gate_.Enter()) {
    pending_input_.Append(data, size);
    return;
  }
  Parse(data, size);
}

void Connection::Parse(char* data, size_t size) {
  QUILLMERE_ASSERT_ON_STRAND();
  while (size > 0 && !closed_ && !closing_) {
    // Released after a keep-alive request: what waits is not parsed. After a request that is
    // not kept alive it is, whichever thread released when: it is a parse error then, every time.
    if (released_.load(std::memory_order_relaxed) && request_.keep_alive()) {
      CloseAfterDrain(SO_CLOSE, 0);
      return;
    }
    const RequestParser::Result r = parser_.Feed(data, size, settings().max_body_size);
    data += r.consumed;
    size -= r.consumed;
    switch (r.outcome) {
      case RequestParser::Outcome::kNeedMore:
        break;
      case RequestParser::Outcome::kError:
        ParseError();
        return;
      case RequestParser::Outcome::kUpgrade:
        Upgrade(data, size);
        return;
      case RequestParser::Outcome::kMessageComplete:
        // Unless it was answered from inside OnMessageComplete, the rest waits for the answer.
        if (size > 0 && !gate_.Enter()) {
          pending_input_.Append(data, size);
          return;
        }
        break;
    }
  }
}

void Connection::Resume() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (closed_ || !gate_.Enter()) return;
  // Time spent waiting for our answer is not the peer's delay.
  last_progress_.store(SteadyNow(), std::memory_order_relaxed);
  if (!pending_input_.empty()) {
    std::string input = pending_input_.Take();
    Parse(input.data(), input.size());
    if (closed_ || closing_) return;
  }
  if (read_eof_) {
    // The peer is gone once what it sent has been answered.
    if (!pending_input_.empty() || !gate_.Enter()) return;
    CloseAfterDrain(SO_CLOSE, 0);
    return;
  }
  DoRead();
}

void Connection::Upgrade(char* rest, size_t size) {
  QUILLMERE_ASSERT_ON_STRAND();
  if (CallParse(server_.listener().on_upgrade, request_.upgrade_type()) != HPR_OK) {
    Close(SO_RECEIVE, ECANCELED);
    return;
  }
  const bool websocket = request_.upgrade_type() == HUT_WEB_SOCKET;
  request_.ClearTexts();
  if (websocket) {
    websocket_ = std::make_unique<WebSocketStage>(static_cast<WebSocketHost&>(*this));
  }
  stage_.store(websocket ? Stage::kWebSocket : Stage::kRaw, std::memory_order_release);
  last_progress_.store(SteadyNow(), std::memory_order_relaxed);
  waiting_.store(Waiting::kUpgraded, std::memory_order_relaxed);
  if (size > 0) Consume(rest, size);
}

void Connection::ParseError() {
  QUILLMERE_ASSERT_ON_STRAND();
  const int code = parser_.error();
  parse_error_.store(code, std::memory_order_relaxed);
  // Known before OnParseError, which may ask for it.
  const Refusal refusal = parser_.refusal();
  const bool answered = !answered_early_.load(std::memory_order_relaxed);
  parse_error_status_.store(answered ? RefusalStatus(refusal) : 0, std::memory_order_relaxed);
  CallParse(server_.listener().on_parse_error, code, parser_.error_description());
  AnswerRefusal(refusal);
  CloseAfterDrain(SO_RECEIVE, ECANCELED);
}

// The engine's own decision: a refused request gets an answer that says why before the close
// (the status, "Connection: close", one line of text), so a client can tell a malformed request
// from a lost connection. Not when the application answered the request itself already.
void Connection::AnswerRefusal(Refusal refusal) {
  if (refusal == Refusal::kNone || answered_early_.load(std::memory_order_relaxed)) return;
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
  answered_early_.store(false, std::memory_order_relaxed);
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
  // Shut before the callback: the application may answer from inside it. An upgrade request
  // needs no answer; the connection leaves HTTP after it.
  if (!request_.upgrade()) gate_.Complete();
  waiting_.store(Waiting::kNextRequest, std::memory_order_relaxed);
  return CallParse(server_.listener().on_message_complete);
}

}  // namespace quillmere
