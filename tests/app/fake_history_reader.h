// A history reader over messages made up by the test, with the store's query rules: search
// (Latin letters in either case), method, keyset paging both ways, order and limit.
#ifndef QUILLMERE_TESTS_APP_FAKE_HISTORY_READER_H
#define QUILLMERE_TESTS_APP_FAKE_HISTORY_READER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/history_model.h"
#include "history/history_store.h"

namespace quillmere::testing_support {

/// The messages of a fake store, ids 1..count, made on demand so a million cost nothing.
/// Shared by the readers it opens; the count may grow while they read. Safe from any thread.
class FakeHistory {
 public:
  /// Message `id` when the test gives no texts: "message <id>", GET for odd ids, POST for even.
  using Maker = std::function<StoredMessage(std::int64_t id)>;

  explicit FakeHistory(std::int64_t count, Maker maker = {});
  /// A history of exactly these messages, ids 1, 2, … in this order.
  explicit FakeHistory(std::vector<StoredMessage> messages);

  void SetCount(std::int64_t count) { count_ = count; }
  /// The next Find fails with this problem (empty: Finds succeed again).
  void FailWith(std::string problem);

  /// Opens a reader, recording the calling thread.
  HistoryReaderFactory Factory();

  int finds() const { return finds_; }
  std::thread::id readerThread() const;

  StoredMessage Make(std::int64_t id) const;
  bool Find(const MessageQuery& query, std::vector<StoredMessage>& rows, std::string& error);

 private:
  bool Matches(const MessageQuery& query, const StoredMessage& message) const;

  std::atomic<std::int64_t> count_;
  Maker maker_;
  std::vector<StoredMessage> messages_;
  std::atomic<int> finds_{0};
  mutable std::mutex mutex_;
  std::string problem_;           // guarded by mutex_
  std::thread::id readerThread_;  // guarded by mutex_
};

}  // namespace quillmere::testing_support

#endif  // QUILLMERE_TESTS_APP_FAKE_HISTORY_READER_H
