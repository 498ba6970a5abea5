// The HTTP stage of a connection: from HTTP's start until an upgrade, the connection hands every
// received (for TLS: decrypted) byte to this stage, which parses requests one at a time through
// the request gate and fires the parse events through its host. It owns what only HTTP needs:
// the parser, the request being read, the gate and the input held back while a request waits
// for its answer; the connection keeps what every stage shares (socket, send queue, timers,
// strand).
//
// The resume protocol (answer, gate, parse the next request) lives in this stage alone; its
// steps are listed in one comment, the one that opens http_stage.cc.
//
// Wiring: a connection holds one HttpStage, implements HttpHost for it, feeds it in Stage::kHttp,
// tells it of answers (Answered, from the thread that queues one), of a written-out queue
// (Drained) and of the peer's end (PeerEnded), and posts Resume when Answered asks for it.
#ifndef QUILLMERE_HPSOCKET_HTTP_STAGE_H
#define QUILLMERE_HPSOCKET_HTTP_STAGE_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/http_request.h"
#include "hpsocket/request_gate.h"
#include "hpsocket/request_parser.h"

namespace quillmere {

/// Received bytes not parsed yet, because the request before them waits for its answer. Held
/// only while there are some: most connections never pipeline.
class PendingInput {
 public:
  bool empty() const { return !bytes_; }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  void Append(const char* data, size_t size) {
    if (size == 0) return;
    if (!bytes_) bytes_ = std::make_unique<std::string>();
    bytes_->append(data, size);
  }
  /// The bytes, leaving none.
  std::string Take() {
    std::string bytes = bytes_ ? std::move(*bytes_) : std::string();
    bytes_.reset();
    return bytes;
  }
  void Clear() { bytes_.reset(); }

 private:
  std::unique_ptr<std::string> bytes_;
};

/// What the stage needs from its connection: the parse events (RequestEvents, with the
/// application's callbacks behind them; OnMessageBegin and OnMessageComplete call the stage's
/// RequestBegins and RequestComplete first) and the connection's shared state. Called on the
/// connection's strand only.
class HttpHost : public RequestEvents {
 public:
  /// True on the connection's strand (for the thread-contract asserts).
  virtual bool OnStrand() const = 0;
  /// True once the connection has closed.
  virtual bool HttpClosed() = 0;
  /// True once the connection has closed or waits to close: nothing more is parsed.
  virtual bool HttpStopped() = 0;
  /// True once the application released the connection.
  virtual bool ReleaseRequested() = 0;
  /// True once the peer has shut its side (it sends no more).
  virtual bool PeerGone() = 0;
  /// The largest request body the run accepts.
  virtual size_t MaxBodySize() = 0;
  /// Parsing resumed after waiting for an answer: the peer's clock starts again.
  virtual void ParsingResumed() = 0;
  /// Reading goes on (parsing is open again).
  virtual void ReadOn() = 0;
  /// Everything received is answered and no more comes: close once the answers are out.
  virtual void CloseAfterAnswers() = 0;
  /// A request failed to parse (`code`, `description` and `refusal` from the parser): report
  /// it, answer the refusal unless the application answered, close.
  virtual void ParseFailed(int code, const char* description, Refusal refusal) = 0;
  /// OnUpgrade's turn: the request asked to switch protocols; `rest` follows its head.
  virtual void Upgraded(char* rest, size_t size) = 0;

 protected:
  ~HttpHost() = default;
};

class HttpStage {
 public:
  explicit HttpStage(HttpHost& host) : host_(host), parser_(request_, host) {}
  HttpStage(const HttpStage&) = delete;
  HttpStage& operator=(const HttpStage&) = delete;

  // ---- the resume protocol (its steps: the comment that opens http_stage.cc) ----

  /// Strand, from the host's OnMessageBegin: a request begins.
  void RequestBegins() { answered_early_.store(false, std::memory_order_relaxed); }
  /// Strand, from the host's OnMessageComplete, before the application's: a request is
  /// complete; unless it asks for an upgrade, parsing waits for its answer.
  void RequestComplete();
  /// Strand: received bytes. Parsed now, unless input already waits or the gate is shut (then
  /// kept for the resume).
  void Receive(char* data, size_t size);
  /// Any thread: an answer to the current request is about to be queued. One sent while the
  /// request is still being parsed is remembered, so the engine's own refusal is not sent too.
  void AnswerBegins();
  /// Any thread, inside the send queue's lock: the answer is queued and `queued` bytes wait to
  /// go out. True when the caller must post Resume to the strand (after the lock).
  bool Answered(size_t queued) {
    return gate_.Answered(queued) == RequestGate::Resume::kPostResume;
  }
  /// Strand: the send queue has been written out; resumes a strand parked on the drain.
  void Drained();
  /// Strand: parses what was held back and reads on, once the gate is open.
  void Resume();
  /// Strand: the peer shut its side. True when every request it sent is answered (the close may
  /// follow); false parks the strand until the answer, whose resume closes.
  bool PeerEnded();

  // ---- state ----

  /// The request being read; see HttpRequest for when other threads may read it. Written on
  /// the strand only.
  const HttpRequest& request() const { return request_; }
  HttpRequest& request() { return request_; }
  /// Any thread: true while a complete request waits for its answer.
  bool awaiting_answer() const { return gate_.awaiting_answer(); }
  /// Any thread: true while parsing is open (no request waits for its answer or its drain).
  bool open() const { return gate_.state() == RequestGate::State::kOpen; }
  /// Strand: bytes held back for the resume.
  size_t held_input() const { return pending_.size(); }
  /// Strand: drops the held bytes (the connection closes).
  void DropHeldInput() { pending_.Clear(); }
  /// Any thread: true when the application answered the request in progress before it ended.
  bool answered_early() const { return answered_early_.load(std::memory_order_relaxed); }
  /// Any thread: http-parser errno of the parse error that ended the connection (0 when none).
  int parse_error() const { return parse_error_.load(std::memory_order_relaxed); }
  /// Any thread: the status the engine answered that parse error with (0: none, or not by it).
  USHORT parse_error_status() const { return parse_error_status_.load(std::memory_order_relaxed); }

 private:
  // Parses until the bytes run out, the gate shuts after a request, an error or an upgrade.
  void Parse(char* data, size_t size);
  void Fail();

  // Ordered to pack, with the small ones last: the connection puts members of its own into
  // the stage's tail padding.
  HttpHost& host_;
  RequestGate gate_;  // any thread, lock-free
  std::atomic<int> parse_error_{0};
  // Strand only.
  HttpRequest request_;  // written on the strand; read by others as HttpRequest allows
  RequestParser parser_;
  PendingInput pending_;
  // Any thread.
  std::atomic<USHORT> parse_error_status_{0};
  std::atomic<bool> answered_early_{false};  // the application answered a request in progress
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_HTTP_STAGE_H
