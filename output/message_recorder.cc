/*
 * Keeps every published record under one mutex: OnMessage appends and wakes waiters, Messages
 * copies the list, and WaitFor sleeps on the condition variable until enough records have arrived.
 */
#include "output/message_recorder.h"

namespace quillmere {

void MessageRecorder::OnMessage(const std::shared_ptr<const ReceivedMessage>& message) noexcept {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);  // a test's few records: growth is not a concern here
  }
  // Notifying after the lock is released means a woken waiter does not block at once on the mutex.
  arrived_.notify_all();
}

std::vector<std::shared_ptr<const ReceivedMessage>> MessageRecorder::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool MessageRecorder::WaitFor(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate also counts records that arrived before the wait began.
  return arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

}  // namespace quillmere
