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
  if (direct && !writing_ && queued_.empty() && count <= kMaxDirectBuffers) {
    iovec iov[kMaxDirectBuffers];
    int n_iov = 0;
    for (int i = 0; i < count; ++i) {
      if (buffers[i].len > 0) iov[n_iov++] = iovec{buffers[i].buf, buffers[i].len};
    }
    if (transport_.WriteDirect(iov, n_iov, &done) && done == total) return Outcome::kDone;
    // A short write or EAGAIN queues the rest for the writer.
  }
  size_t skip = done;
  for (int i = 0; i < count; ++i) {
    const size_t len = buffers[i].len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    queued_.append(buffers[i].buf + skip, len - skip);
    skip = 0;
  }
  if (writing_) return Outcome::kQueued;
  writing_ = true;
  return Outcome::kStartWriter;
}

bool SendQueue::Front(const char** data, size_t* size) {
  std::lock_guard lock(mutex_);
  if (sent_ == sending_.size()) {
    sending_.clear();
    sent_ = 0;
    if (queued_.empty()) {
      // Drained: the buffers go back, so an idle connection holds none.
      writing_ = false;
      std::string().swap(sending_);
      std::string().swap(queued_);
      return false;
    }
    sending_.swap(queued_);
  }
  *data = sending_.data() + sent_;
  *size = sending_.size() - sent_;
  return true;
}

void SendQueue::Consume(size_t n) {
  std::lock_guard lock(mutex_);
  sent_ += n;
}

bool SendQueue::Close() {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  open_ = false;
  DropLocked();
  return true;
}

void SendQueue::DropLocked() {
  std::string().swap(queued_);
  std::string().swap(sending_);
  sent_ = 0;
}

bool SendQueue::Pending(size_t* out) const {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  *out = PendingLocked();
  return true;
}

bool SendQueue::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool SendQueue::writing() const {
  std::lock_guard lock(mutex_);
  return writing_;
}

}  // namespace quillmere
