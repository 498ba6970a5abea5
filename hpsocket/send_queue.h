// The bytes a connection has accepted for sending and not yet handed to its transport.
//
// Any thread queues; one writer at a time (the connection's strand) takes the bytes out and
// writes them. When nothing is queued and no writer runs, Queue writes at once from the
// caller's thread where the transport allows it, which saves a hand-over to the strand.
//
// Threads: Queue, Close, ShutWrite and the queries are safe from any thread; Front and Consume
// belong to the writer (the strand), which runs from the moment Queue answers kStartWriter until
// Front gives false. Everything is guarded by the queue's own lock.
#ifndef QUILLMERE_HPSOCKET_SEND_QUEUE_H
#define QUILLMERE_HPSOCKET_SEND_QUEUE_H

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <mutex>  // std::lock_guard
#include <string>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/transport.h"
#include "hpsocket/word_lock.h"

namespace quillmere {

class SendQueue {
 public:
  /// How a Queue call ended.
  enum class Outcome {
    kDone,         ///< Everything went out at once, or there was nothing to send.
    kQueued,       ///< Queued behind bytes a running writer will get to.
    kStartWriter,  ///< Queued; the caller must start the writer on the strand.
    kClosed,       ///< Refused: the connection is closed or its write side shut.
  };

  explicit SendQueue(Transport& transport) : transport_(transport) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  /// Any thread. Queues the non-empty buffers in order, contiguously (nothing queued by another
  /// thread can come between them); `direct` allows writing them at once from this thread.
  /// `then(pending)` runs under the queue's lock once the bytes are in, with the number of bytes
  /// still waiting, so a caller can mark what the bytes mean (an answer) before any other thread
  /// sees them go; it does not run when the queue refuses. The buffers must be valid (EINVAL is
  /// the caller's check).
  template <typename Then>
  Outcome Queue(const WSABUF* buffers, int count, bool direct, Then&& then) {
    std::lock_guard lock(lock_);
    if (!open_ || write_shut_) return Outcome::kClosed;
    const Outcome outcome = QueueLocked(buffers, count, direct);
    then(PendingLocked());
    return outcome;
  }

  /// Writer: the next bytes to write (stable until Consume), or false when everything has been
  /// written; the writer has then stopped, and the next Queue starts it again.
  bool Front(const char** data, size_t* size);
  /// Writer: `n` bytes of the front have been written. True when a thread waits for the queue
  /// to shrink (AddWaiter): the caller then wakes the waiters (HttpServer::NotifySendProgress).
  bool Consume(size_t n);
  /// Any thread: one more (+1) or one fewer (-1) thread waits for this queue to shrink.
  void AddWaiter(int change) {
    std::lock_guard lock(lock_);
    waiters_ += change;
  }
  /// Any thread: true while a thread waits for this queue to shrink.
  bool HasWaiters() const {
    std::lock_guard lock(lock_);
    return waiters_ > 0;
  }

  /// Any thread: refuses further bytes and drops queued ones, for good. After it returns no
  /// direct write runs or will run, so the transport may be closed. False when already closed.
  bool Close();
  /// Strand: refuses further bytes and drops queued ones, because the write side is shut. Runs
  /// `shut` (which shuts the transport's write side) under the lock, so no direct write is on the
  /// way.
  template <typename Shut>
  void ShutWrite(Shut&& shut) {
    std::lock_guard lock(lock_);
    write_shut_ = true;
    DropLocked();
    shut();
  }

  /// Any thread: runs `use` under the lock when the connection is still open, and says whether
  /// it did. For calls that need the socket to stay open meanwhile (getsockname).
  template <typename Use>
  bool IfOpen(Use&& use) const {
    std::lock_guard lock(lock_);
    if (!open_) return false;
    use();
    return true;
  }

  /// Any thread: bytes queued and not yet handed to the transport; false when closed.
  bool Pending(size_t* out) const;
  /// Any thread: true until Close.
  bool open() const;
  /// Any thread: true while the writer runs (it has bytes to write).
  bool writing() const;

 private:
  Outcome QueueLocked(const WSABUF* buffers, int count, bool direct);
  size_t PendingLocked() const {
    return buffers_ ? buffers_->queued.size() + buffers_->sending.size() - buffers_->sent : 0;
  }
  void DropLocked() { buffers_.reset(); }

  // Bytes the transport did not take at once. Made when a write falls short and given back when
  // the writer has drained them, so an idle connection (and one whose answers go out directly)
  // holds none.
  struct Buffers {
    std::string queued;   // accepted, not yet taken by the writer
    std::string sending;  // being written by the writer
    size_t sent = 0;      // bytes of sending already written
  };

  Transport& transport_;
  std::unique_ptr<Buffers> buffers_;
  // Held across the direct write's system call; taken under a table shard's mutex by the sweeps
  // (word_lock.h lists the order); nothing is taken under it.
  mutable WordLock lock_;
  int waiters_ = 0;       // threads in Connection::WaitPending
  bool writing_ = false;  // the writer owns buffers_->sending and will take buffers_->queued
  bool open_ = true;
  bool write_shut_ = false;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_SEND_QUEUE_H
