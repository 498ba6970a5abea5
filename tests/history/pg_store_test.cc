// The PostgreSQL history's own cases: several programs on one database (their readers and commit
// listeners, ids in commit order for a follower), a database that goes away under load, schemas
// it must leave alone, and the URI's password never shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"
#include "history/pg_connection.h"
#include "tests/history/store_backends.h"
#include "tests/history/store_test_support.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = backend_.Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  std::unique_ptr<HistoryStore> Open(const HistorySettings& settings) {
    std::string problem;
    auto store = OpenHistoryStore(settings, problem);
    EXPECT_NE(store, nullptr) << problem;
    return store;
  }

  std::int64_t Count(const std::string& uri = "") {
    std::string error;
    auto reader = OpenHistoryReader(uri.empty() ? backend_.Path() : uri, error);
    std::int64_t count = -1;
    EXPECT_TRUE(reader && reader->Count({}, count, error)) << error;
    return count;
  }

  PostgresBackend backend_;
};

TEST(PgUriTest, PasswordIsMasked) {
  struct Case {
    std::string uri;
    std::string shown;
  };
  const Case cases[] = {
      {"postgresql://q:s3cret@db.example:5432/history",
       "postgresql://q:***@db.example:5432/history"},
      {"postgres://q:p%40ss@[::1]/h?sslmode=require", "postgres://q:***@[::1]/h?sslmode=require"},
      {"postgresql://q@db/h?password=s3cret&sslmode=disable",
       "postgresql://q@db/h?password=***&sslmode=disable"},
      {"postgresql:///h?host=/run/postgresql", "postgresql:///h?host=/run/postgresql"},
      {"postgresql://db/h?x=a@b:c", "postgresql://db/h?x=a@b:c"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskDatabaseUri(c.uri), c.shown) << c.uri;
  EXPECT_TRUE(IsDatabaseUri("postgresql://db/h"));
  EXPECT_TRUE(IsDatabaseUri("postgres://db/h"));
  EXPECT_FALSE(IsDatabaseUri("/var/lib/quillmere/history.sqlite3"));
  EXPECT_FALSE(IsDatabaseUri("postgresql.sqlite3"));
}

// A message kept by one program shows in the other's reader, and the other's commit listener
// hears it within a second.
TEST_F(PgStoreTest, TwoStoresShareOneDatabase) {
  auto first = Open(backend_.Settings());
  auto second = Open(backend_.Settings());
  ASSERT_TRUE(first && second);
  std::atomic<std::int64_t> heard{0};
  second->AddCommitListener([&](std::int64_t id) { heard = id; });
  std::this_thread::sleep_for(200ms);  // the second's listener has connected
  const auto sent = std::chrono::steady_clock::now();
  first->OnMessage(Message("from the first"));
  ASSERT_TRUE(WaitUntil([&] { return heard.load() > 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);

  std::string error;
  auto reader = second->OpenReader(error);
  ASSERT_NE(reader, nullptr) << error;
  MessageQuery query;
  query.afterId = 0;
  query.order = MessageQuery::Order::kOldestFirst;
  std::vector<StoredMessage> rows;
  ASSERT_TRUE(reader->Find(query, rows, error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "from the first");
  EXPECT_EQ(rows[0].id, heard.load());
  first->Close(5s);
  second->Close(5s);
}

// Two programs write at once in many small batches; a reader following "after id N" sees every
// message exactly once, in rising order.
TEST_F(PgStoreTest, FollowerOfTwoWritersMissesNothing) {
  HistorySettings settings = backend_.Settings();
  settings.commitDelay = 1ms;
  settings.batchRecords = 7;
  auto stores = std::vector<std::unique_ptr<HistoryStore>>();
  stores.push_back(Open(settings));
  stores.push_back(Open(settings));
  ASSERT_TRUE(stores[0] && stores[1]);
  constexpr int kEach = 1500;

  std::atomic<bool> done{false};
  std::vector<std::int64_t> followed;
  std::string followError;
  std::thread follower([&] {
    std::string error;
    auto reader = OpenHistoryReader(backend_.Path(), error);
    if (!reader) {
      followError = error;
      return;
    }
    MessageQuery query;
    query.order = MessageQuery::Order::kOldestFirst;
    query.afterId = 0;
    query.limit = 50;
    for (;;) {
      const bool last = done.load();
      std::vector<StoredMessage> rows;
      if (!reader->Find(query, rows, error)) {
        followError = error;
        return;
      }
      for (const StoredMessage& row : rows) followed.push_back(row.id);
      if (!rows.empty()) query.afterId = rows.back().id;
      if (rows.empty() && last) return;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        stores[w]->OnMessage(Message(std::to_string(w) + ":" + std::to_string(i)));
        if (i % 10 == 9) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (auto& store : stores) store->Close(30s);
  done = true;
  follower.join();
  ASSERT_TRUE(followError.empty()) << followError;
  ASSERT_EQ(stores[0]->Stats().written + stores[1]->Stats().written, 2u * kEach);
  EXPECT_EQ(Count(), 2 * kEach);
  EXPECT_EQ(followed.size(), 2u * kEach) << "the follower missed or repeated messages";
  EXPECT_TRUE(std::is_sorted(followed.begin(), followed.end()));
  EXPECT_EQ(std::set<std::int64_t>(followed.begin(), followed.end()).size(), followed.size());
}

// The database stops and starts again while messages keep coming: what the queue holds
// meanwhile is written once it is back; with a queue too small, what it could not hold is
// counted and told.
TEST_F(PgStoreTest, DatabaseRestartUnderLoad) {
  test::PgServer& server = *backend_.server();
  Told told;
  HistorySettings settings = backend_.Settings();
  settings.onProblem = told.Sink();
  auto store = Open(settings);
  ASSERT_NE(store, nullptr);

  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread producer([&] {
    while (sending) {
      store->OnMessage(Message("load " + std::to_string(sent++)));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  server.Stop();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server.Start());
  std::this_thread::sleep_for(200ms);
  sending = false;
  producer.join();
  ASSERT_TRUE(WaitUntil([&] { return store->Stats().written == static_cast<unsigned>(sent); }))
      << store->Stats().written << " of " << sent << " written";
  EXPECT_EQ(store->Stats().dropped, 0u);
  EXPECT_EQ(Count(), sent.load());
  EXPECT_THAT(told.Lines(), Contains(HasSubstr("messages wait in the queue")));
  store->Close(5s);

  // Beyond the queue's bound.
  HistorySettings small = settings;
  small.queueRecords = 100;
  small.batchRecords = 10;
  store = Open(small);
  ASSERT_NE(store, nullptr);
  server.Stop();
  constexpr int kDuringOutage = 500;
  for (int i = 0; i < kDuringOutage; ++i) store->OnMessage(Message("outage " + std::to_string(i)));
  const std::uint64_t dropped = store->Stats().dropped;
  EXPECT_GE(dropped, static_cast<unsigned>(kDuringOutage - 100 - 10));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil([&] { return store->Stats().written + dropped == kDuringOutage; }))
      << store->Stats().written << " written, " << dropped << " dropped";
  store->Close(5s);
  EXPECT_EQ(store->Stats().dropped, dropped);
  EXPECT_EQ(Count(), sent.load() + kDuringOutage - static_cast<std::int64_t>(dropped));
  // Told as they were counted: the lines' figures add up to every message dropped.
  std::uint64_t toldDropped = 0;
  static const std::regex notKept("^([0-9]+) messages? not kept in the history");
  for (const std::string& line : told.Lines()) {
    std::smatch found;
    if (std::regex_search(line, found, notKept)) toldDropped += std::stoull(found[1]);
  }
  EXPECT_EQ(toldDropped, dropped) << ::testing::PrintToString(told.Lines());
}

// A database of a newer schema, or with a table of that name that is not a history, is left as
// it is: the store and the reader say why and write nothing.
TEST_F(PgStoreTest, DatabasesItMustNotChangeAreLeftAlone) {
  test::PgServer& server = *backend_.server();
  struct Case {
    std::string sql;
    std::string said;
  };
  const Case cases[] = {
      {"CREATE TABLE quillmere_schema_version(version integer);"
       " INSERT INTO quillmere_schema_version VALUES (99)",
       "newer Quillmere (schema 99"},
      {"CREATE TABLE quillmere_messages(x integer)", "not a Quillmere history"},
  };
  for (const Case& c : cases) {
    const std::string uri = server.NewDatabase("pw-s3cret");
    ASSERT_TRUE(server.Exec(uri, c.sql));
    HistorySettings settings = backend_.Settings();
    settings.path = uri;
    std::string problem;
    EXPECT_EQ(OpenHistoryStore(settings, problem), nullptr);
    EXPECT_THAT(problem, AllOf(HasSubstr(c.said), Not(HasSubstr("s3cret")), HasSubstr("***")));
    std::string error;
    EXPECT_EQ(OpenHistoryReader(uri, error), nullptr);
    EXPECT_THAT(error, AllOf(HasSubstr(c.said), Not(HasSubstr("s3cret"))));
    ASSERT_TRUE(server.Exec(uri, "SELECT 1 WHERE to_regclass('quillmere_state') IS NULL"));
  }
}

// Programs that start at once on a new database create its schema once, and all write to it.
TEST_F(PgStoreTest, SeveralStartsAtOnceMigrateOnce) {
  constexpr int kStarts = 4;
  std::vector<std::unique_ptr<HistoryStore>> stores(kStarts);
  std::vector<std::string> problems(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back(
        [&, i] { stores[i] = OpenHistoryStore(backend_.Settings(), problems[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_NE(stores[i], nullptr) << problems[i];
    stores[i]->OnMessage(Message("start " + std::to_string(i)));
  }
  for (auto& store : stores) store->Close(5s);
  EXPECT_EQ(Count(), kStarts);
}

// A database that cannot be reached at start: the store opens at once, says so without the
// password, queues, and writes once the database is there.
TEST_F(PgStoreTest, StartsWhileTheDatabaseIsDown) {
  test::PgServer& server = *backend_.server();
  const std::string uri = server.NewDatabase("pw-s3cret");
  Told told;
  HistorySettings settings = backend_.Settings();
  settings.path = uri;
  settings.onProblem = told.Sink();
  server.Stop();
  const auto start = std::chrono::steady_clock::now();
  std::string problem;
  auto store = OpenHistoryStore(settings, problem);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_NE(store, nullptr) << problem;
  EXPECT_THAT(problem, AllOf(HasSubstr("cannot reach"), Not(HasSubstr("s3cret"))));
  for (int i = 0; i < 20; ++i) store->OnMessage(Message("early " + std::to_string(i)));
  std::this_thread::sleep_for(300ms);
  std::string error;
  EXPECT_EQ(OpenHistoryReader(uri, error), nullptr);
  EXPECT_THAT(error, Not(HasSubstr("s3cret")));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil([&] { return store->Stats().written == 20u; }));
  store->Close(5s);
  EXPECT_EQ(Count(uri), 20);
  for (const std::string& line : told.Lines()) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
}

// The tables stay near the size limit (PostgreSQL reuses the room of removed rows rather than
// giving it back, so within a quarter of it here), keeping the newest messages with nothing missing
// between.
TEST_F(PgStoreTest, RetentionKeepsTheNewestWithinTheSize) {
  HistorySettings settings = backend_.Settings();
  settings.maxBytes = 2 << 20;
  auto store = Open(settings);
  ASSERT_NE(store, nullptr);
  constexpr int kMessages = 1000;
  for (int i = 0; i < kMessages; ++i) {
    std::string text = "message " + std::to_string(i) + " ";
    for (int j = 0; text.size() < 8192; ++j)
      text += std::to_string((i * 7919 + j * 104729) % 99991);
    store->OnMessage(Message(std::move(text)));
    if (i % 20 == 19) {
      ASSERT_TRUE(
          WaitUntil([&] { return store->Stats().written == static_cast<unsigned>(i + 1); }));
    }
  }
  store->Close(5s);
  std::string error;
  auto reader = OpenHistoryReader(backend_.Path(), error);
  ASSERT_NE(reader, nullptr) << error;
  std::vector<StoredMessage> rows;
  MessageQuery all;
  all.limit = kMessages;
  ASSERT_TRUE(reader->Find(all, rows, error)) << error;
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().text.rfind("message 999 ", 0), 0u);
  EXPECT_EQ(rows.front().id - rows.back().id + 1, static_cast<std::int64_t>(rows.size()))
      << "the newest are kept, with nothing missing between";
  EXPECT_LT(rows.size(), kMessages / 2u);
  EXPECT_GT(rows.size(), 30u);
  ASSERT_TRUE(backend_.server()->Exec(
      backend_.Path(), "DO $$ BEGIN IF pg_total_relation_size('quillmere_messages') > " +
                           std::to_string(settings.maxBytes * 5 / 4) +
                           " THEN RAISE EXCEPTION 'tables of % bytes',"
                           " pg_total_relation_size('quillmere_messages'); END IF; END $$"));
}

}  // namespace
}  // namespace quillmere
