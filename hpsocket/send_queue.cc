/*
 * Holds a connection's outgoing bytes. QueueLocked tries one gathered direct write when idle and
 * keeps what the transport did not take; the writer then calls Front for the next span and Consume
 * for what it wrote, until Front finds nothing and gives the buffers back.
 */
#include "hpsocket/send_queue.h"

namespace quillmere {
namespace {

// Buffers gathered into one direct write.
constexpr int kMaxDirectBuffers = 16;

}  // namespace

SendQueue::Outcome SendQueue::QueueLocked(const WSABUF* buffers, int count, bool direct) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += buffers[i].len;
  if (total == 0) return Outcome::kDone;

  size_t done = 0;
  // Direct only when no writer runs and nothing is queued, so these bytes cannot overtake earlier
  // ones; more than kMaxDirectBuffers buffers are always queued.
  if (direct && !writing_ && !buffers_ && count <= kMaxDirectBuffers) {
    iovec iov[kMaxDirectBuffers];
    int n_iov = 0;
    for (int i = 0; i < count; ++i) {
      if (buffers[i].len > 0) iov[n_iov++] = iovec{buffers[i].buf, buffers[i].len};
    }
    if (transport_.WriteDirect(iov, n_iov, &done) && done == total) return Outcome::kDone;
    // A short write or EAGAIN queues the rest for the writer.
  }
  if (!buffers_) buffers_ = std::make_unique<Buffers>();
  std::string& queued = buffers_->queued;
  // Skips what the direct write took: with lengths 3 and 5 and done 4, the first buffer is skipped
  // and the last 4 bytes of the second are queued.
  size_t skip = done;
  for (int i = 0; i < count; ++i) {
    const size_t len = buffers[i].len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    queued.append(buffers[i].buf + skip, len - skip);
    skip = 0;
  }
  if (writing_) return Outcome::kQueued;
  writing_ = true;
  return Outcome::kStartWriter;
}

bool SendQueue::Front(const char** data, size_t* size) {
  std::lock_guard lock(lock_);
  Buffers* b = buffers_.get();
  // Once sending is fully written, the queued bytes become the next sending block.
  if (b && b->sent == b->sending.size()) {
    b->sending.clear();
    b->sent = 0;
    if (b->queued.empty()) {
      b = nullptr;
    } else {
      b->sending.swap(b->queued);
    }
  }
  if (!b) {
    // Drained: the buffers go back, so an idle connection holds none.
    writing_ = false;
    buffers_.reset();
    return false;
  }
  *data = b->sending.data() + b->sent;
  *size = b->sending.size() - b->sent;
  return true;
}

bool SendQueue::Consume(size_t n) {
  std::lock_guard lock(lock_);
  // No buffers after Close or ShutWrite dropped them, so the count is then ignored.
  if (buffers_) buffers_->sent += n;
  return waiters_ > 0;
}

bool SendQueue::Close() {
  std::lock_guard lock(lock_);
  if (!open_) return false;
  open_ = false;
  DropLocked();
  return true;
}

bool SendQueue::Pending(size_t* out) const {
  std::lock_guard lock(lock_);
  if (!open_) return false;
  *out = PendingLocked();
  return true;
}

bool SendQueue::open() const {
  std::lock_guard lock(lock_);
  return open_;
}

bool SendQueue::writing() const {
  std::lock_guard lock(lock_);
  return writing_;
}

}  // namespace quillmere
