// The SQLite history's own cases: files it must leave alone, a failing write, retention, and the
// file's integrity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"
#include "tests/history/store_backends.h"
#include "tests/history/store_test_support.h"
#include "tests/support/sqlite_query.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using test_support::Sql;

class SqliteStoreTest : public ::testing::Test {
 public:
  // A history with a few messages, closed.
  void MakeHistory(int messages = 3) {
    std::string problem;
    auto store = OpenHistoryStore(backend_.Settings(), problem);
    ASSERT_NE(store, nullptr) << problem;
    for (int i = 0; i < messages; ++i) store->OnMessage(Message("m" + std::to_string(i), NowMs()));
    store->Close(5s);
  }

  SqliteBackend backend_;
};

// A file that is not a history this program may write is never changed: it says why, once, and
// keeps nothing.
TEST_F(SqliteStoreTest, UnusableFilesAreLeftUntouched) {
  struct Case {
    const char* what;
    std::function<void(SqliteStoreTest&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"not a database",
       [](SqliteStoreTest& t) {
         WriteFile(t.backend_.Path(), std::string(8192, 'x') + "not an SQLite file\n");
       },
       "file is not a database"},
      {"a damaged first page",
       [](SqliteStoreTest& t) {
         t.MakeHistory();
         std::string bytes = FileBytes(t.backend_.Path());
         for (std::size_t i = 100; i < 4096; ++i) bytes[i] = '\xA5';
         WriteFile(t.backend_.Path(), bytes);
       },
       "malformed"},
      {"damaged pages further on",
       [](SqliteStoreTest& t) {
         t.MakeHistory(50);
         std::string bytes = FileBytes(t.backend_.Path());
         for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         WriteFile(t.backend_.Path(), bytes);
       },
       "malformed"},
      {"a newer schema",
       [](SqliteStoreTest& t) {
         t.MakeHistory();
         Sql(t.backend_.Path(), "PRAGMA user_version = 99");
       },
       "newer Quillmere (schema 99)"},
      {"another program's database",
       [](SqliteStoreTest& t) { Sql(t.backend_.Path(), "CREATE TABLE notes(text)"); },
       "is not a Quillmere history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(backend_.Path());
    c.make(*this);
    const std::string before = FileBytes(backend_.Path());
    Told told;
    HistorySettings settings = backend_.Settings();
    settings.onProblem = told.Sink();
    std::string problem;
    auto store = OpenHistoryStore(settings, problem);
    if (store != nullptr) {
      // Found by the writer's first check instead.
      EXPECT_TRUE(WaitUntil([&] { return !told.Lines().empty(); }));
      store->OnMessage(Message("not kept", NowMs()));
      store->Close(5s);
      EXPECT_EQ(store->Stats().written, 0u);
      ASSERT_EQ(told.Lines().size(), 1u);
      problem = told.Lines()[0];
    }
    EXPECT_THAT(problem, HasSubstr(c.says));
    EXPECT_THAT(problem, HasSubstr("it is left as it is and messages are not kept"));
    EXPECT_EQ(FileBytes(backend_.Path()), before) << "the file is unchanged";
  }
}

// A write that fails (the file may grow no further) loses its messages, counts them and warns
// once a minute; the store goes on taking records.
TEST_F(SqliteStoreTest, FailingWriteWarnsOnceAMinute) {
  MakeHistory(1);
  Told told;
  HistorySettings settings = backend_.Settings();
  settings.onProblem = told.Sink();
  settings.maxPageCount =
      static_cast<std::uint32_t>(std::stoul(Sql(backend_.Path(), "PRAGMA page_count")));
  std::string problem;
  auto store = OpenHistoryStore(settings, problem);
  ASSERT_NE(store, nullptr) << problem;
  for (int i = 0; i < 3; ++i) {
    store->OnMessage(Message(std::string(200'000, static_cast<char>('a' + i)), NowMs()));
    ASSERT_TRUE(WaitUntil([&] { return store->Stats().dropped == static_cast<unsigned>(i + 1); }));
  }
  EXPECT_FALSE(store->Stats().writing);
  store->Close(5s);
  ASSERT_EQ(told.Lines().size(), 1u);
  EXPECT_THAT(told.Lines()[0], HasSubstr("cannot write to the history " + backend_.Path() +
                                         ": database or disk is full"));
  EXPECT_EQ(store->Stats().problem, told.Lines()[0]);
}

// Over its size the history drops its oldest messages, whole parts of the text index at a
// time, and the file stays within the limit; the index stays in step with the messages.
TEST_F(SqliteStoreTest, RetentionKeepsTheNewestWithinTheSize) {
  HistorySettings settings = backend_.Settings();
  settings.maxBytes = 1 << 20;
  std::string problem;
  auto store = OpenHistoryStore(settings, problem);
  ASSERT_NE(store, nullptr) << problem;
  constexpr int kMessages = 400;
  for (int i = 0; i < kMessages; ++i) {
    // Eight kilobytes of varied text, so the index has much to hold.
    std::string text = "message " + std::to_string(i) + " ";
    for (int j = 0; text.size() < 8192; ++j)
      text += std::to_string((i * 7919 + j * 104729) % 99991);
    store->OnMessage(Message(std::move(text), NowMs()));
    if (i % 20 == 19) {
      ASSERT_TRUE(
          WaitUntil([&] { return store->Stats().written == static_cast<unsigned>(i + 1); }));
    }
  }
  store->Close(5s);

  const std::string path = backend_.Path();
  const long long pages = std::stoll(Sql(path, "PRAGMA page_count"));
  const long long pageSize = std::stoll(Sql(path, "PRAGMA page_size"));
  EXPECT_LE(pages * pageSize, settings.maxBytes);
  const long long first = std::stoll(Sql(path, "SELECT min(id) FROM messages"));
  const long long last = std::stoll(Sql(path, "SELECT max(id) FROM messages"));
  const long long count = std::stoll(Sql(path, "SELECT count(*) FROM messages"));
  EXPECT_EQ(last, kMessages);
  EXPECT_EQ(count, last - first + 1) << "the newest are kept, with nothing missing between";
  EXPECT_GT(count, 30);
  EXPECT_LT(count, kMessages / 2);
  EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok");

  std::string error;
  auto reader = OpenHistoryReader(path, error);
  ASSERT_NE(reader, nullptr) << error;
  for (const int n : {kMessages - 1, static_cast<int>(first), 0}) {
    MessageQuery query;
    query.search = "message " + std::to_string(n) + " ";
    std::vector<StoredMessage> rows;
    ASSERT_TRUE(reader->Find(query, rows, error)) << error;
    EXPECT_EQ(rows.size(), n >= first - 1 ? 1u : 0u) << query.search;
  }
  // Each remaining part of the index holds exactly its messages.
  const long long parts = std::stoll(Sql(path, "SELECT count(*) FROM message_text_parts"));
  EXPECT_GE(parts, 2);
  for (long long part = std::stoll(Sql(path, "SELECT min(part) FROM message_text_parts")),
                 end = part + parts;
       part < end; ++part) {
    const std::string table = "message_text_" + std::to_string(part);
    EXPECT_EQ(Sql(path, "INSERT INTO " + table + "(" + table +
                            ") VALUES('integrity-check');"
                            "SELECT 'ok'"),
              "ok")
        << table;
  }
}

// Two characters followed by more different characters than the index is asked for are looked
// for message by message instead, with the same result.
TEST_F(SqliteStoreTest, CommonTwoCharacterSearchReadsTheMessages) {
  std::string problem;
  auto store = OpenHistoryStore(backend_.Settings(), problem);
  ASSERT_NE(store, nullptr) << problem;
  constexpr int kMessages = 600;  // "ab" and a different CJK character each: 600 trigrams
  for (int i = 0; i < kMessages; ++i) {
    std::string text = "ab";
    const char32_t c = 0x4E00 + static_cast<char32_t>(i);
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
    store->OnMessage(Message(text, NowMs()));
  }
  store->OnMessage(Message("no match", NowMs()));
  store->Close(5s);
  auto reader = OpenHistoryReader(backend_.Path(), problem);
  ASSERT_NE(reader, nullptr) << problem;
  MessageQuery query;
  query.search = "AB";
  std::vector<StoredMessage> rows;
  ASSERT_TRUE(reader->Find(query, rows, problem)) << problem;
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0].id, kMessages) << "newest first";
  std::int64_t count = 0;
  ASSERT_TRUE(reader->Count(query, count, problem)) << problem;
  EXPECT_EQ(count, kMessages);
}

}  // namespace
}  // namespace quillmere
