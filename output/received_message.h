// The received-message record: one for every GET and POST message the request worker shows,
// published to any number of subscribers (the history writer, the web view, the desktop
// notifier, the metrics). No Qt, no store, no web here: the HTTP service publishes through it
// and knows nothing of who listens.
//
// Threads: PublishMessage is safe from any thread and never waits for a subscriber's work:
// subscribers take the record and queue it themselves. Subscribing and unsubscribing are safe
// from any thread except from inside a subscriber's OnMessage.
#ifndef QUILLMERE_OUTPUT_RECEIVED_MESSAGE_H
#define QUILLMERE_OUTPUT_RECEIVED_MESSAGE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

/// The most bytes of a message a record carries, in `text` and in `gbk` each: 1 MiB. A longer
/// message is cut on a character boundary and marked `truncated`; `size` keeps its whole size.
/// The answer and the run log are not affected: they keep every byte.
inline constexpr std::size_t kMaxRecordedMessageBytes = std::size_t{1} << 20;

/// One received message, as shown.
struct ReceivedMessage {
  /// Set by PublishMessage: 1, 2, 3… in publish order within this process.
  std::uint64_t sequence = 0;
  /// The local wall clock when the worker took the request, in ms since the Unix epoch.
  std::int64_t receivedMs = 0;
  /// GET: the run-log line's stamp in Unix seconds. Unset for POST.
  std::optional<std::int64_t> runLogStamp;
  /// GET: true when the network clock gave the stamp, false when the local clock stood in.
  bool stampFromNetwork = false;
  /// GET: how long the request to the clock server for the stamp took. Zero for POST.
  std::chrono::microseconds clockTime{0};
  std::string scheme;       ///< "http" or "https"
  std::string method;       ///< "GET" or "POST"
  std::string peerAddress;  ///< the sender's numeric address, "192.168.1.7" or "::1"
  std::uint16_t peerPort = 0;
  /// The message in UTF-8, from the percent-decoded bytes when they are valid UTF-8 (so
  /// characters GBK cannot hold survive), else the GBK text converted to UTF-8. At most
  /// kMaxRecordedMessageBytes.
  std::string text;
  /// The GBK bytes exactly as shown and logged, at most kMaxRecordedMessageBytes.
  std::string gbk;
  /// `text` and `gbk` hold only the start of a longer message.
  bool truncated = false;
  /// The whole message's size in bytes of UTF-8.
  std::uint64_t size = 0;
};

/// Receives every published record. OnMessage runs on the publishing thread (a pool thread or
/// a network thread), so it must return at once: take the pointer, queue it, and do the work on
/// a thread of one's own. It must not throw, publish, subscribe or unsubscribe.
class MessageSubscriber {
 public:
  virtual ~MessageSubscriber() = default;
  virtual void OnMessage(const std::shared_ptr<const ReceivedMessage>& message) noexcept = 0;
};

/// Gives `message` its sequence number and hands it to every subscriber, in the order they
/// subscribed. Returns the sequence number. Safe from any thread; never waits for a subscriber's
/// work (only for another thread's subscribe or unsubscribe, which is brief).
std::uint64_t PublishMessage(ReceivedMessage message) noexcept;

/// Makes `subscriber` (not owned) receive every record published from now on. Safe from any
/// thread outside OnMessage.
void SubscribeMessages(MessageSubscriber* subscriber);

/// Stops `subscriber` from receiving records. Returns once no OnMessage call to it is running,
/// so it may be destroyed after. Unknown subscribers are ignored. Safe from any thread outside
/// OnMessage.
void UnsubscribeMessages(MessageSubscriber* subscriber);

/// Subscribes for the lifetime of this object.
/// Example: `ScopedMessageSubscription history(historyStore);` in the program's start-up.
class ScopedMessageSubscription {
 public:
  explicit ScopedMessageSubscription(MessageSubscriber& subscriber) : subscriber_(subscriber) {
    SubscribeMessages(&subscriber_);
  }
  ~ScopedMessageSubscription() { UnsubscribeMessages(&subscriber_); }
  ScopedMessageSubscription(const ScopedMessageSubscription&) = delete;
  ScopedMessageSubscription& operator=(const ScopedMessageSubscription&) = delete;

 private:
  MessageSubscriber& subscriber_;
};

}  // namespace quillmere

#endif  // QUILLMERE_OUTPUT_RECEIVED_MESSAGE_H
