// A connection's reading, and the one switch that hands the bytes to the protocol stage the
// connection is in.
#include <errno.h>
#include <asio/bind_allocator.hpp>

#include <memory>

#include "hpsocket/connection.h"
#include "hpsocket/connection_calls.h"

namespace quillmere {
namespace {

// While a request waits for its answer, reading goes on into the HTTP stage's held input up to
// this much.
constexpr size_t kMaxBufferedInput = 64 * 1024;
// Reads per readiness event before the strand lets other handlers run.
constexpr int kReadsPerWake = 8;

// Allocates with new and delete at the exact size. Asio puts handlers whose allocator is the
// default one into per-thread recycled blocks, which may be several times larger than the
// handler; a wait that stays pending on every idle connection is better off at its own size.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

}  // namespace

bool Connection::ShouldRead() {
  return !closed_ && !closing_ && !read_eof_ && !paused() &&
         http_.held_input() < kMaxBufferedInput && !OutputHeld();
}

// Outside HTTP (raw data, WebSocket frames) nothing holds a peer that sends without reading what
// the application sends back, as the request gate does in HTTP: so reading stops while more than
// the gate's limit waits to go out, and the writer resumes it once the queue is below the limit.
bool Connection::OutputHeld() {
  if (stage_.load(std::memory_order_relaxed) == Stage::kHttp) return false;
  size_t pending = 0;
  held_for_output_ = send_queue_.Pending(&pending) && pending > RequestGate::kDrainLimit;
  return held_for_output_;
}

void Connection::ResumeHeldInput() {
  QUILLMERE_ASSERT_ON_STRAND();
  size_t pending = 0;
  if (!held_for_output_ || (send_queue_.Pending(&pending) && pending > RequestGate::kDrainLimit)) {
    return;
  }
  held_for_output_ = false;
  Post([self = shared_from_this()] { self->DoRead(); });
}

void Connection::DoRead() {
  QUILLMERE_ASSERT_ON_STRAND();
  if (!ShouldRead()) return;
  if (!read_armed_) {
    // Armed before reading: bytes that arrive after the reads below wake the next wait, so
    // stopping at a drained read never misses data (the reactor is edge-triggered).
    read_armed_ = true;
    // This wait is what an idle connection keeps pending.
    transport_->AsyncWait(
        asio::socket_base::wait_read,
        asio::bind_allocator(ExactAllocator<void>(),
                             Serialized([self = shared_from_this()](const asio::error_code& ec) {
                               self->OnReadable(ec);
                             })));
  }
  ReadAvailable();
}

void Connection::OnReadable(const asio::error_code& ec) {
  QUILLMERE_ASSERT_ON_STRAND();
  read_armed_ = false;
  if (closed_) return;
  if (ec) {
    if (ec != asio::error::operation_aborted) Close(SO_RECEIVE, ec.value());
    return;
  }
  DoRead();
}

void Connection::ReadAvailable() {
  QUILLMERE_ASSERT_ON_STRAND();
  const size_t size = settings().socket_buffer_size;
  char* buffer = ThreadReadBuffer(size);
  for (int i = 0; i < kReadsPerWake; ++i) {
    if (!ShouldRead()) return;
    const IoResult r = transport_->Read(buffer, size);
    switch (r.status) {
      case IoStatus::kOk:
      case IoStatus::kDrained: {
        const SteadyClock::time_point now = SteadyNow();
        // A request head's time runs from its first byte, however it trickles in.
        const Waiting waiting = waiting_.load(std::memory_order_relaxed);
        if (waiting != Waiting::kFirstRequest && waiting != Waiting::kHead) {
          last_progress_.store(now, std::memory_order_relaxed);
        }
        if (settings().mark_silence) last_receive_.store(now, std::memory_order_relaxed);
      }
        Consume(buffer, r.bytes);
        if (r.status == IoStatus::kDrained) return;  // the armed wait covers the rest
        continue;
      case IoStatus::kWantRead:
        return;
      case IoStatus::kWantWrite:
        // The transport must write before it can read on (TLS): read again once it can.
        RetryWhenReady(r.status, SO_RECEIVE, &Connection::DoRead);
        return;
      case IoStatus::kEof:
        OnPeerEof();
        return;
      case IoStatus::kError:
        Close(SO_RECEIVE, r.error);
        return;
    }
  }
  // More may be waiting; continue after other handlers had their turn.
  Post([self = shared_from_this()] { self->ReadAvailable(); });
}

// The protocol-stage switch: every received byte goes through here.
void Connection::Consume(char* data, size_t size) {
  QUILLMERE_ASSERT_ON_STRAND();
  if (released_.load(std::memory_order_relaxed)) {
    CloseAfterDrain(SO_CLOSE, 0);  // anything received after Release closes
    return;
  }
  switch (stage_.load(std::memory_order_acquire)) {
    case Stage::kHttp:
      http_.Receive(data, size);
      return;
    case Stage::kWebSocket:
      ConsumeFrames(data, size);
      return;
    case Stage::kBeforeHttp:
    case Stage::kRaw:
      DeliverRaw(data, size);
      return;
  }
}

void Connection::DeliverRaw(const char* data, size_t size) {
  QUILLMERE_ASSERT_ON_STRAND();
  if (CallHandle(server_.listener().on_receive, reinterpret_cast<const BYTE*>(data),
                 static_cast<int>(size)) == HR_ERROR) {
    Close(SO_RECEIVE, ECANCELED);
  }
}

void Connection::OnPeerEof() {
  QUILLMERE_ASSERT_ON_STRAND();
  read_eof_ = true;
  if (stage_.load(std::memory_order_acquire) == Stage::kHttp && !write_shut_) {
    // A client that half-closed after sending: what it sent is answered first; until then the
    // stage's resume closes (step 6 of its resume protocol).
    if (!http_.PeerEnded()) return;
  }
  CloseAfterDrain(SO_CLOSE, 0);
}

}  // namespace quillmere
