// A connection's writing: sends from any thread go into the send queue, and the strand's writer
// hands the queued bytes to the transport.
#include <errno.h>

#include "hpsocket/connection.h"
#include "hpsocket/connection_calls.h"

namespace quillmere {

int Connection::Queue(const WSABUF* buffers, int count, bool answers) {
  for (int i = 0; i < count; ++i) {
    if (buffers[i].len > 0 && !buffers[i].buf) return EINVAL;
  }
  // With OnSend installed every byte goes through the writer, which reports what it wrote.
  const bool direct = !server_.listener().on_send;
  // An answer opens the HTTP stage's gate in the queue's lock, ordered with its bytes (step 3
  // of the stage's resume protocol).
  bool resume = false;
  const SendQueue::Outcome outcome = send_queue_.Queue(buffers, count, direct, [&](size_t pending) {
    if (answers) resume = http_.Answered(pending);
  });
  if (outcome == SendQueue::Outcome::kClosed) return EBADSLT;
  if (outcome == SendQueue::Outcome::kDone) NoteSent();
  if (outcome == SendQueue::Outcome::kStartWriter) {
    Post([self = shared_from_this()] { self->DoWrite(); });
  }
  if (resume) {
    Post([self = shared_from_this()] { self->ResumeHttp(); });
  }
  return 0;
}

void Connection::DoWrite() {
  QUILLMERE_ASSERT_ON_STRAND();
  const Listener& l = server_.listener();
  const char* data;
  size_t size;
  while (!closed_ && send_queue_.Front(&data, &size)) {
    const IoResult r = transport_->Write(data, size);
    switch (r.status) {
      case IoStatus::kOk:
      case IoStatus::kDrained:
        if (send_queue_.Consume(r.bytes)) server_.NotifySendProgress();
        NoteSent();
        CallHandle(l.on_send, reinterpret_cast<const BYTE*>(data), static_cast<int>(r.bytes));
        if (held_for_output_) ResumeHeldInput();
        continue;
      case IoStatus::kWantRead:
      case IoStatus::kWantWrite:
        RetryWhenReady(r.status, SO_SEND, &Connection::DoWrite);
        return;
      case IoStatus::kEof:
      case IoStatus::kError:
        Close(SO_SEND, r.error ? r.error : EPIPE);
        return;
    }
  }
  if (!closed_) OnDrained();
}

void Connection::OnDrained() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (closing_) {
    Close(close_op_, close_error_);
    return;
  }
  if (held_for_output_) ResumeHeldInput();
  http_.Drained();
}

void Connection::NoteSent() {
  // Bytes going out are traffic for an idle or upgraded connection (a client that still reads
  // its answer is not idle); a request's head and body clocks run on what the peer sends.
  const Waiting waiting = waiting_.load(std::memory_order_relaxed);
  if (waiting == Waiting::kNextRequest || waiting == Waiting::kUpgraded ||
      waiting == Waiting::kNothing) {
    last_progress_.store(SteadyNow(), std::memory_order_relaxed);
  }
}

}  // namespace quillmere
