// The received-message records, brought to the window thread for the tray and the notifications.
#ifndef QUILLMERE_APP_MESSAGE_FEED_H
#define QUILLMERE_APP_MESSAGE_FEED_H

#include <QObject>
#include <cstdint>
#include <memory>
#include <mutex>

#include "output/received_message.h"

namespace quillmere {

/// Subscribes to the records for its lifetime. OnMessage (any publishing thread) only counts the
/// record and keeps the newest; the first record of a batch wakes the window thread with a queued
/// call, which emits Arrived once for the whole batch. So a flood of messages costs the window
/// one call per batch and the feed holds one record at most. Created, used and destroyed on the
/// window thread (the thread it belongs to), except OnMessage.
class MessageFeed : public QObject, public MessageSubscriber {
  Q_OBJECT

 public:
  explicit MessageFeed(QObject* parent = nullptr);
  /// Unsubscribes, waiting for an OnMessage in progress; a wake still queued is dropped with the
  /// object.
  ~MessageFeed() override;

  void OnMessage(const std::shared_ptr<const ReceivedMessage>& message) noexcept override;

 signals:
  /// `count` records arrived since the last Arrived; `latest` is the newest of them.
  void Arrived(std::uint64_t count, std::shared_ptr<const ReceivedMessage> latest);

 private:
  /// Emits Arrived for what is pending. Window thread, queued by OnMessage.
  void Deliver();

  std::mutex mutex_;
  std::uint64_t pending_ = 0;                      // guarded by mutex_
  std::shared_ptr<const ReceivedMessage> latest_;  // guarded by mutex_
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_MESSAGE_FEED_H
