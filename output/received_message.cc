#include "output/received_message.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace quillmere {
namespace {

// Publishing threads hold the lock shared while they hand a record to the subscribers, so
// unsubscribing (exclusive) waits only for deliveries already running; subscribers never wait
// on anything, so neither side can wait on the other.
std::shared_mutex subscribers_lock;
std::vector<MessageSubscriber*> subscribers;  // guarded by subscribers_lock
std::atomic<std::uint64_t> last_sequence{0};

}  // namespace

std::uint64_t PublishMessage(ReceivedMessage message) noexcept {
  message.sequence = last_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t sequence = message.sequence;
  try {
    std::shared_lock lock(subscribers_lock);
    if (subscribers.empty()) return sequence;
    const auto shared = std::make_shared<const ReceivedMessage>(std::move(message));
    for (MessageSubscriber* subscriber : subscribers) subscriber->OnMessage(shared);
  } catch (...) {
    // Out of memory for the shared record: the subscribers miss it, the worker goes on.
  }
  return sequence;
}

void SubscribeMessages(MessageSubscriber* subscriber) {
  if (subscriber == nullptr) return;
  std::unique_lock lock(subscribers_lock);
  if (std::find(subscribers.begin(), subscribers.end(), subscriber) == subscribers.end()) {
    subscribers.push_back(subscriber);
  }
}

void UnsubscribeMessages(MessageSubscriber* subscriber) {
  std::unique_lock lock(subscribers_lock);
  std::erase(subscribers, subscriber);
}

}  // namespace quillmere
