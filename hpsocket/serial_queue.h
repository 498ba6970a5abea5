// Runs one connection's handlers one at a time, in the order they came, on the io_context's
// threads: what an Asio strand does, kept inside the connection (24 bytes) so that a connection
// needs no allocation of its own for it. An Asio strand allocates its state and a shared count
// for every connection, which an idle connection holds for as long as it stays.
//
// Threads: Post and Dispatch are safe from any thread. Handlers never run at the same time, and
// each sees what the ones before it did (the queue's lock orders them). running_here() says
// whether the calling thread runs one of this queue's handlers now, for the owner's
// QUILLMERE_ASSERT_THREAD checks (thread_check.h); it is kept only where those checks are on.
//
// Lifetime: every handler keeps its owner (the connection) alive through what it captures, and
// while handlers wait, a drain job in the io_context keeps it alive too. When the io_context
// goes away with the job unrun, the job drops the waiting handlers unrun, as Asio drops a
// strand's.
#ifndef QUILLMERE_HPSOCKET_SERIAL_QUEUE_H
#define QUILLMERE_HPSOCKET_SERIAL_QUEUE_H

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "hpsocket/thread_check.h"
#include "hpsocket/word_lock.h"

namespace quillmere {

class SerialQueue {
 public:
  SerialQueue() = default;
  /// Frees handlers that never ran.
  ~SerialQueue() { DropWaiting(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  /// True while the calling thread runs one of this queue's handlers (always false where
  /// thread checks are off: use it only inside QUILLMERE_ASSERT_THREAD).
  bool running_here() const { return kThreadChecks && running_in_thread_ == this; }

  /// Runs `fn()` later on one of `io`'s threads, after every handler queued before it; never in
  /// the caller. `keep()` gives a shared pointer to the owner, taken when a drain job must start.
  template <typename Keep, typename Fn>
  void Post(asio::io_context& io, Keep&& keep, Fn&& fn) {
    Node* node = MakeNode(std::forward<Fn>(fn));
    bool start;
    {
      std::lock_guard lock(lock_);
      Append(node);
      start = !running_;
      running_ = true;
    }
    if (start) asio::post(io, DrainJob(this, &io, keep()));
  }

  /// Runs `fn()` now in the caller when no handler of this queue runs or waits, and then what
  /// others queued meanwhile; otherwise queues it like Post. For completion handlers, which
  /// already run on one of `io`'s threads. The caller keeps the owner alive during the call.
  template <typename Keep, typename Fn>
  void Dispatch(asio::io_context& io, Keep&& keep, Fn&& fn) {
    {
      std::lock_guard lock(lock_);
      if (running_) {
        Append(MakeNode(std::forward<Fn>(fn)));
        return;
      }
      running_ = true;
    }
    {
      RunningHere mark(this);
      fn();
    }
    if (!RunWaiting()) asio::post(io, DrainJob(this, &io, keep()));
  }

 private:
  struct Node {
    Node* next = nullptr;
    void (*finish)(Node*, bool run) = nullptr;  // runs the handler (when `run`) and frees it
  };
  template <typename Fn>
  struct FnNode : Node {
    explicit FnNode(Fn&& f) : fn(std::move(f)) {
      finish = [](Node* node, bool run) {
        auto* self = static_cast<FnNode*>(node);
        Fn fn_to_run = std::move(self->fn);
        delete self;
        if (run) fn_to_run();
      };
    }
    Fn fn;
  };

  // Runs the waiting handlers on an io thread; several in a row, then it lets others run.
  class DrainJob {
   public:
    DrainJob(SerialQueue* queue, asio::io_context* io, std::shared_ptr<void> keep)
        : queue_(queue), io_(io), keep_(std::move(keep)) {}
    DrainJob(DrainJob&& other) noexcept
        : queue_(other.queue_), io_(other.io_), keep_(std::move(other.keep_)) {}
    DrainJob& operator=(DrainJob&&) = delete;
    ~DrainJob() {
      if (keep_) queue_->DropWaiting();  // never ran: the io_context is going away
    }
    void operator()() {
      std::shared_ptr<void> keep = std::move(keep_);
      if (!queue_->RunWaiting()) asio::post(*io_, DrainJob(queue_, io_, std::move(keep)));
    }

   private:
    SerialQueue* queue_;
    asio::io_context* io_;
    std::shared_ptr<void> keep_;  // the owner; null once run or moved from
  };

  template <typename Fn>
  static Node* MakeNode(Fn&& fn) {
    using Stored = std::decay_t<Fn>;
    return new FnNode<Stored>(Stored(std::forward<Fn>(fn)));
  }

  // Under lock_.
  void Append(Node* node) {
    if (tail_ == nullptr) {
      head_ = node;
    } else {
      tail_->next = node;
    }
    tail_ = node;
  }

  // The running thread: runs waiting handlers until none waits (true; running_ is then false)
  // or a turn's worth have run (false; the caller schedules the rest).
  bool RunWaiting() {
    for (int i = 0; i < kHandlersPerTurn; ++i) {
      Node* node;
      {
        std::lock_guard lock(lock_);
        node = head_;
        if (node == nullptr) {
          running_ = false;
          return true;
        }
        head_ = node->next;
        if (head_ == nullptr) tail_ = nullptr;
      }
      RunningHere mark(this);
      node->finish(node, true);
    }
    return false;
  }

  // Frees the waiting handlers without running them; the queue stays usable.
  void DropWaiting() {
    Node* node;
    {
      std::lock_guard lock(lock_);
      node = head_;
      head_ = tail_ = nullptr;
      running_ = false;
    }
    while (node != nullptr) {
      Node* next = node->next;
      node->finish(node, false);
      node = next;
    }
  }

  static constexpr int kHandlersPerTurn = 16;

  // Marks the calling thread as running `queue`'s handlers for the scope's length (only where
  // thread checks are on).
  class RunningHere {
   public:
    explicit RunningHere(const SerialQueue* queue)
        : outer_(kThreadChecks ? running_in_thread_ : nullptr) {
      if constexpr (kThreadChecks) running_in_thread_ = queue;
    }
    ~RunningHere() {
      if constexpr (kThreadChecks) running_in_thread_ = outer_;
    }
    RunningHere(const RunningHere&) = delete;
    RunningHere& operator=(const RunningHere&) = delete;

   private:
    const SerialQueue* outer_;
  };
  static inline thread_local const SerialQueue* running_in_thread_ = nullptr;

  WordLock lock_;         // only around the list; handlers and asio::post run outside it
  bool running_ = false;  // a thread runs this queue's handlers, or a drain job is on its way
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_SERIAL_QUEUE_H
