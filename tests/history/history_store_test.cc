// The cases every history store passes, whatever keeps the messages: run against each backend of
// store_backends.h.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"
#include "tests/history/store_backends.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A POST record from 10.0.0.1:4000 at `receivedMs` (the time of writing when 0).
std::shared_ptr<const ReceivedMessage> Message(std::string text, std::int64_t receivedMs = 0,
                                               std::string method = "POST",
                                               std::string scheme = "http",
                                               std::string peer = "10.0.0.1") {
  // Message returns a pointer to const, so tests that need other fields either build a
  // ReceivedMessage by hand or cast the const away.
  auto message = std::make_shared<ReceivedMessage>();
  // A zero receivedMs becomes the fixed stamp 1'700'000'000'000, so every message made without a
  // time carries the same stamp.
  message->receivedMs = receivedMs != 0 ? receivedMs : 1'700'000'000'000;
  message->method = std::move(method);
  message->scheme = std::move(scheme);
  message->peerAddress = std::move(peer);
  message->peerPort = 4000;
  message->size = text.size();
  // gbk is copied before text is moved into message->text; swapping these two lines would copy a
  // moved-from string.
  message->gbk = text;
  message->text = std::move(text);
  return message;
}

// Keeps only each row's text, in row order, so expectations compare ordered lists of texts.
std::vector<std::string> Texts(const std::vector<StoredMessage>& rows) {
  std::vector<std::string> texts;
  for (const StoredMessage& row : rows) texts.push_back(row.text);
  return texts;
}

// Typed fixture: each TYPED_TEST gets a fresh Backend, which supplies Unavailable, Settings, Open,
// Reader and HoldWrites.
template <typename Backend>
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty reason skips the test before any store is opened, so TearDown then finds store_
    // null.
    if (const std::string why = backend_.Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Open(backend_.Settings());
  }
  void TearDown() override {
    // Guarded because SetUp may have skipped, or Open may have left store_ null.
    if (store_) store_->Close(5s);
  }

  void Open(const HistorySettings& settings) {
    std::string problem;
    store_ = backend_.Open(settings, problem);
    // A failed ASSERT returns only from this helper, so callers carry on with a null store_.
    ASSERT_NE(store_, nullptr) << problem;
  }

  // Hands the records to the store and waits until all it has had are written.
  void Write(const std::vector<std::shared_ptr<const ReceivedMessage>>& messages) {
    for (const auto& message : messages) store_->OnMessage(message);
    // The target is the written count plus the records still queued, read now; with 2 written and
    // 3 just queued, it waits for written to reach 5.
    WaitWritten(store_->Stats().written + store_->Stats().queued);
  }

  void WaitWritten(std::uint64_t count) {
    // Polls every 2 ms for up to 20 s, then asserts, so a stalled writer fails the test instead of
    // hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (store_->Stats().written < count && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(store_->Stats().written, count);
  }

  std::vector<StoredMessage> Find(const MessageQuery& query) {
    std::string error;
    // The reader is opened on first use and kept; KeepsEveryField relies on this when it calls
    // reader_ directly.
    if (!reader_) reader_ = backend_.Reader(error);
    std::vector<StoredMessage> rows;
    // EXPECT rather than ASSERT: with no reader, the test goes on and gets an empty row list.
    EXPECT_NE(reader_, nullptr) << error;
    if (reader_) {
      EXPECT_TRUE(reader_->Find(query, rows, error)) << error;
    }
    return rows;
  }

  std::int64_t Count(const MessageQuery& query) {
    std::string error;
    if (!reader_) reader_ = backend_.Reader(error);
    // -1 remains if there is no reader or Count fails, so the caller's comparison also fails.
    std::int64_t count = -1;
    EXPECT_TRUE(reader_ && reader_->Count(query, count, error)) << error;
    return count;
  }

  // backend_ lives for one test; store_ is the writing side and reader_ the querying side of the
  // same backend.
  Backend backend_;
  std::unique_ptr<HistoryStore> store_;
  std::unique_ptr<HistoryReader> reader_;
};

// Every test below runs once for each backend listed in HistoryBackends.
TYPED_TEST_SUITE(HistoryStoreTest, HistoryBackends);

// Every field comes back as written; ids rise in the order of writing; characters GBK cannot
// hold survive; a cut message keeps its mark and its whole size.
TYPED_TEST(HistoryStoreTest, KeepsEveryField) {
  // Built by hand to set runLogStamp and stampFromNetwork, which Message never sets.
  auto get = std::make_shared<ReceivedMessage>();
  get->receivedMs = 1'569'139'200'123;
  get->runLogStamp = 1'569'139'200;
  get->stampFromNetwork = true;
  get->scheme = "https";
  get->method = "GET";
  get->peerAddress = "::1";
  get->peerPort = 65535;
  get->text = "\xF0\x9F\x98\x80 \xE4\xBD\xA0";  // an emoji and 你
  // gbk holds "?" in place of the emoji, yet the stored text must still come back as the UTF-8
  // original.
  get->gbk = "? \xC4\xE3";
  get->size = get->text.size();
  auto cut = Message(std::string(1000, 'x'));
  // The object was created non-const by make_shared, so writing through the cast is well defined.
  std::const_pointer_cast<ReceivedMessage>(cut)->truncated = true;
  // The announced size, 5'000'000, is far above the 1000 bytes kept; the store must return the
  // announced size.
  std::const_pointer_cast<ReceivedMessage>(cut)->size = 5'000'000;
  this->Write({get, cut});

  // An empty query lists newest first, so rows[0] is the cut message, which was written second.
  const std::vector<StoredMessage> rows = this->Find({});
  ASSERT_EQ(rows.size(), 2u);
  const StoredMessage& newest = rows[0];
  const StoredMessage& first = rows[1];
  EXPECT_GT(newest.id, first.id);
  EXPECT_EQ(first.receivedMs, get->receivedMs);
  EXPECT_EQ(first.runLogStamp, get->runLogStamp);
  EXPECT_TRUE(first.stampFromNetwork);
  EXPECT_EQ(first.scheme, "https");
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.peerAddress, "::1");
  EXPECT_EQ(first.peerPort, 65535);
  EXPECT_EQ(first.text, get->text);
  EXPECT_EQ(first.size, get->text.size());
  EXPECT_FALSE(first.truncated);
  // Message never sets runLogStamp, so it must come back empty.
  EXPECT_EQ(newest.runLogStamp, std::nullopt);
  EXPECT_TRUE(newest.truncated);
  EXPECT_EQ(newest.size, 5'000'000u);
  EXPECT_EQ(newest.text.size(), 1000u);

  std::int64_t lastId = 0;
  std::string error;
  // reader_ was already opened by the Find above.
  ASSERT_TRUE(this->reader_->LastId(lastId, error)) << error;
  EXPECT_EQ(lastId, newest.id);
}

// Substrings in Chinese and English, ASCII letters in either case, by the index from three
// characters and message by message below; "%" and "_" are plain characters.
TYPED_TEST(HistoryStoreTest, SearchFindsTextAnywhere) {
  const std::vector<std::string> texts = {
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C hello",  // 你好世界 hello
      "HELLO there",
      "\xE4\xB8\x96\xE7\x95\x8C\xE5\x92\x8C\xE5\xB9\xB3",  // 世界和平
      "50% off",
      "5000 off",
      "a_b",
      "axb",
      "smile \xF0\x9F\x98\x80",
  };
  std::vector<std::shared_ptr<const ReceivedMessage>> messages;
  for (const std::string& text : texts) messages.push_back(Message(text));
  this->Write(messages);

  struct Case {
    std::string search;
    std::vector<std::string> found;  // newest first
  };
  // Expectations list newest first; "hello" matches "HELLO there" by ASCII case folding, and since
  // texts[1] was written after texts[0], it comes first.
  const Case cases[] = {
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96", {texts[0]}},  // 你好世: the index
      {"\xE4\xB8\x96\xE7\x95\x8C", {texts[2], texts[0]}},    // 世界: two characters
      {"\xE5\x92\x8C\xE5\xB9\xB3", {texts[2]}},              // 和平: two, ending a text
      {"\xE5\x92\x8C", {texts[2]}},                          // 和: one
      {"hello", {texts[1], texts[0]}},
      {"HeLLo tH", {texts[1]}},
      {"lo", {texts[1], texts[0]}},
      {"50%", {texts[3]}},
      {"% off", {texts[3]}},
      {"a_b", {texts[5]}},
      {"_", {texts[5]}},
      {"\xF0\x9F\x98\x80", {texts[7]}},
      {"smile \xF0\x9F\x98\x80", {texts[7]}},
      {"nowhere", {}},
  };
  for (const Case& c : cases) {
    MessageQuery query;
    query.search = c.search;
    EXPECT_THAT(Texts(this->Find(query)), ElementsAreArray(c.found)) << "search " << c.search;
    // Count must agree with the number of rows Find returned for the same search.
    EXPECT_EQ(this->Count(query), static_cast<std::int64_t>(c.found.size())) << c.search;
  }
}

// Filters combine; pages newest first (before an id) and oldest first (after one) each see
// every match once, in order.
TYPED_TEST(HistoryStoreTest, FiltersAndPages) {
  std::vector<std::shared_ptr<const ReceivedMessage>> messages;
  for (int i = 0; i < 12; ++i) {
    messages.push_back(Message("message " + std::to_string(i), 1'000'000 + i * 1000,
                               i % 2 == 0 ? "GET" : "POST", i % 3 == 0 ? "https" : "http",
                               i < 6 ? "10.0.0.1" : "10.0.0.2"));
  }
  this->Write(messages);

  struct Case {
    MessageQuery query;
    std::vector<int> found;  // message numbers, newest first
  };
  auto query = [](auto change) {
    MessageQuery q;
    change(q);
    return q;
  };
  const Case cases[] = {
      {query([](MessageQuery& q) { q.method = "GET"; }), {10, 8, 6, 4, 2, 0}},
      {query([](MessageQuery& q) { q.scheme = "https"; }), {9, 6, 3, 0}},
      {query([](MessageQuery& q) { q.peer = "10.0.0.2"; }), {11, 10, 9, 8, 7, 6}},
      {query([](MessageQuery& q) {
         // These times belong to messages 3 to 6; the expected {5, 4, 3} requires sinceMs to
         // include its bound and untilMs to exclude it.
         q.sinceMs = 1'003'000;
         q.untilMs = 1'006'000;
       }),
       {5, 4, 3}},
      {query([](MessageQuery& q) {
         q.peer = "10.0.0.1";
         q.method = "POST";
         q.search = "message";
       }),
       {5, 3, 1}},
      {query([](MessageQuery& q) {
         // "age 1" matches messages 1, 10 and 11; limit 2 keeps the newest two.
         q.search = "age 1";
         q.limit = 2;
       }),
       {11, 10}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (int n : c.found) expected.push_back("message " + std::to_string(n));
    EXPECT_THAT(Texts(this->Find(c.query)), ElementsAreArray(expected));
  }

  for (const std::string search : {"", "message"}) {
    SCOPED_TRACE("search '" + search + "'");
    std::vector<std::string> seen;
    MessageQuery page;
    page.search = search;
    page.limit = 5;
    // Twelve rows at 5 per page take 3 pages, and a fourth comes back empty; the cap of 5 stops
    // the loop if beforeId ever fails to move on.
    for (int pages = 0; pages < 5; ++pages) {
      const std::vector<StoredMessage> rows = this->Find(page);
      if (rows.empty()) break;
      for (const StoredMessage& row : rows) seen.push_back(row.text);
      // The next page must start strictly below the oldest id seen, or a row would repeat.
      page.beforeId = rows.back().id;
    }
    std::vector<std::string> newestFirst;
    for (int i = 11; i >= 0; --i) newestFirst.push_back("message " + std::to_string(i));
    EXPECT_THAT(seen, ElementsAreArray(newestFirst));

    MessageQuery after;
    after.search = search;
    after.order = MessageQuery::Order::kOldestFirst;
    // Find({}) lists newest first, so back() is the oldest message.
    after.afterId = this->Find({}).back().id;  // message 0
    after.limit = 3;
    EXPECT_THAT(Texts(this->Find(after)), ElementsAre("message 1", "message 2", "message 3"));
    // Count ignores limit: the 11 messages after message 0 all count.
    EXPECT_EQ(this->Count(after), 11);
  }
}

// A commit listener hears the highest id committed.
TYPED_TEST(HistoryStoreTest, CommitListenersHearTheLastId) {
  std::mutex mutex;
  std::vector<std::int64_t> heard;
  const int listener = this->store_->AddCommitListener([&](std::int64_t id) {
    std::lock_guard lock(mutex);
    heard.push_back(id);
  });
  this->Write({Message("one"), Message("two")});
  // Removed after the first batch, so "three" must not be heard; rows[1] is "two", the last id of
  // the batch that was heard.
  this->store_->RemoveCommitListener(listener);
  this->Write({Message("three")});
  const std::vector<StoredMessage> rows = this->Find({});
  // The listener can run on the writer's thread, so heard is read under the same mutex.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), rows[1].id) << "the last id of the last batch heard";
}

// Records beyond the queue are dropped and counted while writes wait, and once the writer
// catches up one line says how many.
TYPED_TEST(HistoryStoreTest, QueueFullDropsAndSaysHowMany) {
  std::mutex mutex;
  std::vector<std::string> told;
  HistorySettings settings = this->backend_.Settings();
  // The queue limit is a setting, so the store is reopened with it.
  settings.queueRecords = 3;
  settings.onProblem = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    told.push_back(line);
  };
  this->store_->Close(5s);
  this->Open(settings);
  {
    // Writes stay blocked while this handle lives; it is released at the end of the block.
    const std::shared_ptr<void> held = this->backend_.HoldWrites();
    this->store_->OnMessage(Message("taken by the writer"));
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    // Waits until the writer has taken the first record off the queue, so that record does not
    // count toward the 3 queue places.
    while (this->store_->Stats().queued != 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
    // Ten records: m0–m2 fill the 3 places and m3–m9, 7 in all, are dropped.
    for (int i = 0; i < 10; ++i) this->store_->OnMessage(Message("m" + std::to_string(i)));
    EXPECT_EQ(this->store_->Stats().dropped, 7u);
    EXPECT_EQ(this->store_->Stats().queued, 3u);
  }
  // 4 = the record held by the writer plus the 3 queued ones.
  this->WaitWritten(4);
  this->store_->Close(5s);
  EXPECT_THAT(Texts(this->Find({})), ElementsAre("m2", "m1", "m0", "taken by the writer"));
  std::lock_guard lock(mutex);
  // The drops are reported in a single line once the writer catches up, not once per dropped
  // record.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], HasSubstr("7 messages not kept in the history"));
}

// Close commits what is still queued.
TYPED_TEST(HistoryStoreTest, CloseCommitsWhatIsQueued) {
  HistorySettings settings = this->backend_.Settings();
  // A ten-minute commit delay means nothing is committed by time during the test, so only Close
  // can commit these records.
  settings.commitDelay = std::chrono::minutes(10);
  this->store_->Close(5s);
  this->Open(settings);
  for (int i = 0; i < 5; ++i) this->store_->OnMessage(Message("m" + std::to_string(i)));
  this->store_->Close(5s);
  EXPECT_EQ(this->store_->Stats().written, 5u);
  EXPECT_EQ(this->Count({}), 5);
}

// Messages older than the days limit go; younger ones stay.
TYPED_TEST(HistoryStoreTest, RetentionByDays) {
  HistorySettings settings = this->backend_.Settings();
  settings.maxDays = 7;
  this->store_->Close(5s);
  this->Open(settings);
  // now is in milliseconds since the epoch, the unit of receivedMs.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t day = 24 * 3600 * 1000;
  // Written in the order 10, 9, 6, 0 days old; the two older than 7 days go, and the rest list
  // newest first as 0, then 6.
  for (const int age : {10, 9, 6, 0}) {
    this->store_->OnMessage(Message(std::to_string(age) + " days old", now - age * day));
  }
  this->store_->Close(5s);
  EXPECT_THAT(Texts(this->Find({})), ElementsAre("0 days old", "6 days old"));
}

}  // namespace
}  // namespace quillmere
