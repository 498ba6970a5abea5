// A subscriber that keeps every published record, for tests of anything that publishes.
#ifndef QUILLMERE_OUTPUT_MESSAGE_RECORDER_H
#define QUILLMERE_OUTPUT_MESSAGE_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "output/received_message.h"

namespace quillmere {

/// Records each published record in arrival order; subscribes for its own lifetime. Safe from
/// any thread. Example: `MessageRecorder rec; ...; ASSERT_TRUE(rec.WaitFor(1, 2s));`
class MessageRecorder final : public MessageSubscriber {
 public:
  MessageRecorder() { SubscribeMessages(this); }
  ~MessageRecorder() override { UnsubscribeMessages(this); }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  void OnMessage(const std::shared_ptr<const ReceivedMessage>& message) noexcept override;

  /// A copy of the records received so far.
  std::vector<std::shared_ptr<const ReceivedMessage>> Messages() const;

  /// Waits until at least `count` records have arrived or `timeout` has passed; true when they
  /// have.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::shared_ptr<const ReceivedMessage>> messages_;  // guarded by mutex_
};

}  // namespace quillmere

#endif  // QUILLMERE_OUTPUT_MESSAGE_RECORDER_H
