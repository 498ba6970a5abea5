#include "app/message_feed.h"

#include <QMetaObject>
#include <QThread>
#include <utility>

namespace quillmere {

MessageFeed::MessageFeed(QObject* parent) : QObject(parent) {
  SubscribeMessages(this);
}

MessageFeed::~MessageFeed() {
  Q_ASSERT(QThread::currentThread() == thread());
  UnsubscribeMessages(this);
}

void MessageFeed::OnMessage(const std::shared_ptr<const ReceivedMessage>& message) noexcept {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = pending_ == 0;
    ++pending_;
    latest_ = message;
  }
  if (!wake) return;
  try {
    // Posting an event never waits for the window thread.
    QMetaObject::invokeMethod(this, &MessageFeed::Deliver, Qt::QueuedConnection);
  } catch (...) {
    // No memory for the event: the next record tries again.
    std::lock_guard lock(mutex_);
    pending_ = 0;
  }
}

void MessageFeed::Deliver() {
  Q_ASSERT(QThread::currentThread() == thread());
  std::uint64_t count = 0;
  std::shared_ptr<const ReceivedMessage> latest;
  {
    std::lock_guard lock(mutex_);
    count = std::exchange(pending_, 0);
    latest = std::move(latest_);
    latest_.reset();
  }
  if (count != 0) emit Arrived(count, std::move(latest));
}

}  // namespace quillmere
