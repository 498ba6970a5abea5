/*
 * Stands in for the message store: messages have ids 1 to count, taken from a given list, from a
 * maker or built from the id. Find walks those ids in the query's order and filters each one.
 * Readers from Factory forward to the same FakeHistory, so Count and LastId are built on Find.
 * FailWith makes later Finds fail with its text.
 */
#include "tests/app/fake_history_reader.h"

#include <algorithm>
#include <cctype>

namespace quillmere::testing_support {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class FakeReader : public HistoryReader {
 public:
  explicit FakeReader(FakeHistory& history) : history_(history) {}
  bool Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
            std::string& error) override {
    return history_.Find(query, rows, error);
  }
  bool Count(const MessageQuery& query, std::int64_t& count, std::string& error) override {
    MessageQuery all = query;
    // Without a limit the count covers every match, not one page.
    all.limit = SIZE_MAX;
    std::vector<StoredMessage> rows;
    if (!history_.Find(all, rows, error)) return false;
    count = static_cast<std::int64_t>(rows.size());
    return true;
  }
  bool LastId(std::int64_t& id, std::string& error) override {
    MessageQuery newest;
    newest.limit = 1;
    std::vector<StoredMessage> rows;
    if (!history_.Find(newest, rows, error)) return false;
    // An empty store answers 0 and still succeeds.
    id = rows.empty() ? 0 : rows.front().id;
    return true;
  }

 private:
  FakeHistory& history_;
};

}  // namespace

FakeHistory::FakeHistory(std::int64_t count, Maker maker)
    : count_(count), maker_(std::move(maker)) {}

FakeHistory::FakeHistory(std::vector<StoredMessage> messages)
    : count_(static_cast<std::int64_t>(messages.size())), messages_(std::move(messages)) {
  // Ids are renumbered 1 to n, so Make finds message id at index id - 1.
  for (std::size_t i = 0; i < messages_.size(); ++i)
    messages_[i].id = static_cast<std::int64_t>(i) + 1;
}

void FakeHistory::FailWith(std::string problem) {
  std::lock_guard lock(mutex_);
  problem_ = std::move(problem);
}

HistoryReaderFactory FakeHistory::Factory() {
  // Never fails; the calling thread is stored under the mutex because readerThread may read it
  // from another thread.
  return [this](std::string&) -> std::unique_ptr<HistoryReader> {
    {
      std::lock_guard lock(mutex_);
      readerThread_ = std::this_thread::get_id();
    }
    return std::make_unique<FakeReader>(*this);
  };
}

std::thread::id FakeHistory::readerThread() const {
  std::lock_guard lock(mutex_);
  return readerThread_;
}

StoredMessage FakeHistory::Make(std::int64_t id) const {
  if (!messages_.empty()) return messages_.at(static_cast<std::size_t>(id - 1));
  // A given list takes precedence over the maker.
  if (maker_) return maker_(id);
  StoredMessage message;
  message.id = id;
  // Ids are one second apart, odd ones GET and even ones POST, so time and method filters pick
  // predictable sets.
  message.receivedMs = 1'700'000'000'000 + id * 1000;
  message.scheme = "http";
  message.method = id % 2 == 1 ? "GET" : "POST";
  message.peerAddress = "192.0.2.7";
  message.peerPort = 40000;
  message.text = "message " + std::to_string(id);
  message.size = message.text.size();
  return message;
}

bool FakeHistory::Matches(const MessageQuery& query, const StoredMessage& message) const {
  if (query.method && message.method != *query.method) return false;
  if (query.scheme && message.scheme != *query.scheme) return false;
  if (query.peer && message.peerAddress != *query.peer) return false;
  if (query.sinceMs && message.receivedMs < *query.sinceMs) return false;
  // sinceMs is inclusive, untilMs exclusive.
  if (query.untilMs && message.receivedMs >= *query.untilMs) return false;
  // Case-insensitive substring match, byte by byte; an empty search matches all.
  return query.search.empty() || Lower(message.text).find(Lower(query.search)) != std::string::npos;
}

bool FakeHistory::Find(const MessageQuery& query, std::vector<StoredMessage>& rows,
                       std::string& error) {
  ++finds_;
  {
    std::lock_guard lock(mutex_);
    if (!problem_.empty()) {
      error = problem_;
      rows.clear();
      return false;
    }
  }
  const std::int64_t count = count_;
  const bool newestFirst = query.order == MessageQuery::Order::kNewestFirst;
  // With count 7 and beforeId 5, newest first starts at 4; without beforeId it starts at 7. Oldest
  // first starts just above afterId, at 1 at least.
  std::int64_t id = newestFirst ? std::min(count, query.beforeId.value_or(count + 1) - 1)
                                : std::max<std::int64_t>(1, query.afterId.value_or(0) + 1);
  const std::int64_t step = newestFirst ? -1 : 1;
  for (; id >= 1 && id <= count && rows.size() < query.limit; id += step) {
    // With beforeId 5 and afterId 2, newest first yields at most ids 4 and 3.
    if (newestFirst && query.afterId && id <= *query.afterId) break;
    if (!newestFirst && query.beforeId && id >= *query.beforeId) break;
    StoredMessage message = Make(id);
    if (Matches(query, message)) rows.push_back(std::move(message));
  }
  return true;
}

}  // namespace quillmere::testing_support
