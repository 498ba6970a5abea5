// What the tests of each history backend share: messages to write, the problems a store tells,
// and waiting for a writer that works on its own thread. Header only.
#ifndef QUILLMERE_TESTS_HISTORY_STORE_TEST_SUPPORT_H
#define QUILLMERE_TESTS_HISTORY_STORE_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"

namespace quillmere {

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// A POST record of `text` from 127.0.0.1, received at `receivedMs`.
inline std::shared_ptr<const ReceivedMessage> Message(std::string text,
                                                      std::int64_t receivedMs = NowMs()) {
  auto message = std::make_shared<ReceivedMessage>();
  message->receivedMs = receivedMs;
  message->method = "POST";
  message->scheme = "http";
  message->peerAddress = "127.0.0.1";
  message->size = text.size();
  message->text = std::move(text);
  return message;
}

/// Problems the store tells, collected from whichever thread tells them.
struct Told {
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex

  /// What to give the store as HistorySettings::onProblem; this must outlive the store.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

/// Polls `done` until it holds; false when `patience` passes first.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quillmere

#endif  // QUILLMERE_TESTS_HISTORY_STORE_TEST_SUPPORT_H
