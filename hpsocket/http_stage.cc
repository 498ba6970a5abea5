// The HTTP stage: requests parsed one at a time through the request gate, and the resume
// protocol that parses the next one once the answer is out.
#include "hpsocket/http_stage.h"

#include "hpsocket/thread_check.h"

/// In an HttpStage method that the header marks "strand": asserts (where thread checks are on)
/// that the calling thread runs the connection's strand.
#define QUILLMERE_ASSERT_ON_HTTP_STRAND() \
  QUILLMERE_ASSERT_THREAD(host_.OnStrand(), "the connection's strand")

namespace quillmere {

// ------------------------------------------------------------------- the resume protocol --
//
// One request at a time. Its steps, and who takes each:
//
//   1. RequestComplete (strand: the host's OnMessageComplete, inside Parse): a request is
//      complete; the gate shuts before the application's OnMessageComplete runs (it may answer
//      from inside it). An upgrade request needs no answer: the connection leaves HTTP after it.
//   2. Receive, Parse (strand): bytes that arrive while the gate is shut, or that follow the
//      complete request in the same read, are kept in pending_; finding the gate shut parks the
//      strand (RequestGate::Enter). Bytes arriving while some are held join them: a resume is
//      on its way for them. The reader stops reading at kMaxBufferedInput held.
//   3. AnswerBegins, then Answered (any thread; Answered under the send queue's lock, so it is
//      ordered with the answer's bytes): the gate opens, or with more than kDrainLimit queued
//      waits for the drain. When it opens a parked strand the answering thread posts Resume
//      (Connection::ResumeHttp), after the lock.
//   4. Drained (strand, the writer emptied the queue): a gate waiting for the drain opens, and
//      a parked strand resumes here at once.
//   5. Resume (strand): enters the gate again (a shut one parks again), restarts the peer's
//      clock, parses what was held (which may complete a request and park again), then reads
//      on; a peer that has shut its side is closed instead once all it sent is answered.
//   6. PeerEnded (strand, the peer shut its side): with input held or the gate shut the strand
//      parks, and step 5 closes; otherwise the connection closes now.
//
// Every way back to parsing goes through Resume; nothing else parses held bytes.

void HttpStage::Receive(char* data, size_t size) {
  QUILLMERE_ASSERT_ON_HTTP_STRAND();
  if (!pending_.empty() || !gate_.Enter()) {
    pending_.Append(data, size);
    return;
  }
  Parse(data, size);
}

void HttpStage::AnswerBegins() {
  if (!gate_.awaiting_answer()) answered_early_.store(true, std::memory_order_relaxed);
}

void HttpStage::Drained() {
  QUILLMERE_ASSERT_ON_HTTP_STRAND();
  if (gate_.Drained()) Resume();
}

void HttpStage::Resume() {
  QUILLMERE_ASSERT_ON_HTTP_STRAND();
  if (host_.HttpClosed() || !gate_.Enter()) return;
  // Time spent waiting for our answer is not the peer's delay.
  host_.ParsingResumed();
  if (!pending_.empty()) {
    std::string input = pending_.Take();
    Parse(input.data(), input.size());
    if (host_.HttpStopped()) return;
  }
  if (host_.PeerGone()) {
    // The peer is gone once what it sent has been answered.
    if (PeerEnded()) host_.CloseAfterAnswers();
    return;
  }
  host_.ReadOn();
}

bool HttpStage::PeerEnded() {
  QUILLMERE_ASSERT_ON_HTTP_STRAND();
  return pending_.empty() && gate_.Enter();
}

// ------------------------------------------------------------------------------- parsing --

void HttpStage::Parse(char* data, size_t size) {
  QUILLMERE_ASSERT_ON_HTTP_STRAND();
  while (size > 0 && !host_.HttpStopped()) {
    // Released after a keep-alive request: what waits is not parsed. After a request that is
    // not kept alive it is, whichever thread released when: it is a parse error then, every time.
    if (host_.ReleaseRequested() && request_.keep_alive()) {
      host_.CloseAfterAnswers();
      return;
    }
    const RequestParser::Result r = parser_.Feed(data, size, host_.MaxBodySize());
    data += r.consumed;
    size -= r.consumed;
    switch (r.outcome) {
      case RequestParser::Outcome::kNeedMore:
        break;
      case RequestParser::Outcome::kError:
        Fail();
        return;
      case RequestParser::Outcome::kUpgrade:
        host_.Upgraded(data, size);
        return;
      case RequestParser::Outcome::kMessageComplete:
        // Unless it was answered from inside OnMessageComplete, the rest waits for the answer.
        if (size > 0 && !gate_.Enter()) {
          pending_.Append(data, size);
          return;
        }
        break;
    }
  }
}

void HttpStage::Fail() {
  QUILLMERE_ASSERT_ON_HTTP_STRAND();
  const int code = parser_.error();
  parse_error_.store(code, std::memory_order_relaxed);
  // Known before OnParseError, which may ask for it.
  const Refusal refusal = parser_.refusal();
  const bool answered = !answered_early_.load(std::memory_order_relaxed);
  parse_error_status_.store(answered ? RefusalStatus(refusal) : 0, std::memory_order_relaxed);
  host_.ParseFailed(code, parser_.error_description(), refusal);
}

void HttpStage::RequestComplete() {
  QUILLMERE_ASSERT_ON_HTTP_STRAND();
  if (!request_.upgrade()) gate_.Complete();
}

}  // namespace quillmere
