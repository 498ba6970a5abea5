// The web view's parts: JSON texts and query strings, the table of addresses that failed, the
// token file, and the server itself over a real SQLite history, asked over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "history/history_store.h"
#include "tests/support/temporary_folder.h"
#include "webview/failure_table.h"
#include "webview/web_json.h"
#include "webview/web_token.h"
#include "webview/web_view.h"

namespace quillmere {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

TEST(WebJson, StringsAreEscapedSoNoTextCanBreakOutOfThem) {
  struct Case {
    std::string text;
    std::string json;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
           {std::string("nul\0x", 5), "\"nul\\u0000x\""},
           {"</script><img src=x onerror=alert(1)>",
            "\"\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\""},
           {"a&b", "\"a\\u0026b\""},
           {"你好 😀", "\"你好 😀\""},
           {"bad \xC4\xE3 gbk", "\"bad \\ufffd\\ufffd gbk\""},
           {"cut \xE4\xBD", "\"cut \\ufffd\\ufffd\""},
           {"\x7F", "\"\\u007f\""},
       }) {
    // Streaming the input makes a failure name the case that broke.
    EXPECT_EQ(JsonString(c.text), c.json) << c.text;
  }
}

TEST(WebJson, MessagesCarryEveryFieldAndGetsTheirRunLogStamp) {
  StoredMessage m;
  m.id = 7;
  m.receivedMs = 1714570200123;
  m.scheme = "http";
  m.method = "POST";
  m.peerAddress = "::1";
  m.peerPort = 50412;
  m.text = "你好";
  m.size = 6;
  // peerAddress is written as "sender" and peerPort as "port". With runLogStamp left unset, no
  // "runLogStamp" key appears at all.
  EXPECT_EQ(MessageJson(m),
            "{\"id\":7,\"receivedMs\":1714570200123,\"sender\":\"::1\",\"port\":50412,"
            "\"scheme\":\"http\",\"method\":\"POST\",\"text\":\"你好\",\"truncated\":false,"
            "\"size\":6}");
  m.method = "GET";
  // Once set, the stamp is written directly after "method", as the substring check below pins.
  m.runLogStamp = 1714570200;
  m.truncated = true;
  EXPECT_THAT(MessageJson(m), HasSubstr("\"method\":\"GET\",\"runLogStamp\":1714570200,"));
  EXPECT_THAT(MessageJson(m), HasSubstr("\"truncated\":true"));
}

TEST(WebJson, QueryStringsAreSplitAndDecoded) {
  // Trace: the second "q" is ignored and the empty segment between "&&" adds nothing. "flag" with
  // no "=" maps to "". %3D and %26 decode only after splitting, so they act as no separators. That
  // leaves five names.
  const auto params = ParseQuery("q=%E4%BD%A0%E5%A5%BD&method=GET&&empty=&flag&q=second&a%3Db=c%26d");
  EXPECT_EQ(params.at("q"), "你好") << "the first of a repeated name";
  EXPECT_EQ(params.at("method"), "GET");
  EXPECT_EQ(params.at("empty"), "");
  EXPECT_EQ(params.at("flag"), "");
  EXPECT_EQ(params.at("a=b"), "c&d");
  EXPECT_EQ(params.size(), 5u);
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(FailureTable, TenFailuresWithinAMinuteBlockForAMinute) {
  FailureTable table;
  const auto t0 = FailureTable::Clock::now();
  // Nine failures at t0 through t0+8s, one below the threshold.
  for (int i = 0; i < 9; ++i) table.Failed("10.0.0.1", t0 + std::chrono::seconds(i));
  EXPECT_EQ(table.BlockedFor("10.0.0.1", t0 + 10s), 0);
  table.Failed("10.0.0.1", t0 + 10s);
  // The tenth failure blocks for 60 s counted from that failure. At 69.5 s half a second remains
  // and is reported as 1, so seconds round up.
  EXPECT_EQ(table.BlockedFor("10.0.0.1", t0 + 10s), 60);
  EXPECT_EQ(table.BlockedFor("10.0.0.1", t0 + 69500ms), 1);
  EXPECT_EQ(table.BlockedFor("10.0.0.1", t0 + 70s), 0) << "a minute later it may try again";
  EXPECT_EQ(table.BlockedFor("10.0.0.2", t0 + 10s), 0) << "other addresses are not blocked";

  // Nine failures, then a tenth more than a minute after the first: a new window.
  FailureTable slow;
  // All nine failures at t0 start a window. A failure at 61 s falls outside it, so the count
  // starts again and nothing is blocked.
  for (int i = 0; i < 9; ++i) slow.Failed("a", t0);
  slow.Failed("a", t0 + 61s);
  EXPECT_EQ(slow.BlockedFor("a", t0 + 61s), 0);
}

TEST(FailureTable, RemembersAtMostItsCapacityForgettingTheOldestFirst) {
  FailureTable table(3);
  const auto t0 = FailureTable::Clock::now();
  // "blocked" is entered first and reaches ten failures.
  for (int i = 0; i < 10; ++i) table.Failed("blocked", t0);
  // A hundred new addresses push the table past its capacity of 3. The oldest entries, "blocked"
  // among them, are dropped, which also lifts its block.
  for (int i = 0; i < 100; ++i) table.Failed("flood " + std::to_string(i), t0 + 1s);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.BlockedFor("blocked", t0 + 2s), 0) << "forgotten, the oldest";
}

TEST(WebToken, IsMadeOnceWithMode0600AndReadAfterwards) {
  const test_support::TemporaryFolder folder("quillmere_wv_");
  const std::string path = (folder.path() / "web-token").string();
  std::string first, second, error;
  ASSERT_TRUE(LoadOrCreateWebToken(path, first, error)) << error;
  // A new token is 48 lowercase hex digits.
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{48}"));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_TRUE(LoadOrCreateWebToken(path, second, error)) << error;
  EXPECT_EQ(second, first);
  EXPECT_NE(NewWebToken(), NewWebToken());

  // An existing file is read, not replaced: only its first line counts, with surrounding
  // whitespace and the CR trimmed.
  std::ofstream(folder.path() / "mine") << "  my-own-token \r\nsecond line\n";
  ASSERT_TRUE(LoadOrCreateWebToken((folder.path() / "mine").string(), second, error)) << error;
  EXPECT_EQ(second, "my-own-token");
  std::ofstream(folder.path() / "empty") << "\n";
  EXPECT_FALSE(LoadOrCreateWebToken((folder.path() / "empty").string(), second, error));
  EXPECT_THAT(error, HasSubstr("holds no token"));
  // The parent folder does not exist, so creating the file fails.
  EXPECT_FALSE(LoadOrCreateWebToken((folder.path() / "no" / "such").string(), second, error));
  EXPECT_THAT(error, HasSubstr("cannot write the web view token"));
}

// The server over a real SQLite history.
class WebViewServer : public ::testing::Test {
 protected:
  void SetUp() override {
    HistorySettings settings;
    settings.path = (folder_.path() / "history.sqlite3").string();
    // A short commit delay lets the streaming test see commits quickly.
    settings.commitDelay = 5ms;
    std::string problem;
    store_ = OpenHistoryStore(settings, problem);
    ASSERT_NE(store_, nullptr) << problem;
  }
  void TearDown() override {
    // The view was given store_.get(), a raw pointer, so it is stopped before the store closes.
    view_.Stop();
    if (store_) store_->Close(5s);
  }

  // `metrics` may be null, as in FollowsTheStoreAsItCommits.
  void Start(std::function<std::string()> metrics) {
    WebViewSettings settings;
    settings.token = "secret";
    settings.history = store_.get();
    settings.metricsText = std::move(metrics);
    std::string error;
    ASSERT_TRUE(view_.Start(settings, error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", view_.port());
  }

  httplib::Result Get(const std::string& path, const std::string& token = "secret") {
    httplib::Headers headers;
    // An empty token sends no Authorization header at all.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client_->Get(path, headers);
  }

  // Members are destroyed in reverse order, so the folder holding the history file goes last.
  test_support::TemporaryFolder folder_{"quillmere_wv_"};
  std::unique_ptr<HistoryStore> store_;
  WebView view_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebViewServer, ServesTheMetricsTextWithTheTokenWhenItHasOne) {
  int calls = 0;
  Start([&calls] {
    ++calls;
    return std::string("# TYPE quillmere_messages_total counter\nquillmere_messages_total 3\n");
  });
  auto answer = Get("/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(answer->body, "# TYPE quillmere_messages_total counter\nquillmere_messages_total 3\n");
  EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
  answer = Get("/metrics", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  // The callback ran once, for the first request only. The 401 was decided before the metrics text
  // was asked for.
  EXPECT_EQ(calls, 1) << "not asked for a refused request";
}

TEST_F(WebViewServer, FollowsTheStoreAsItCommits) {
  Start(nullptr);
  auto message = std::make_shared<ReceivedMessage>();
  message->receivedMs = 1'700'000'000'000;
  message->method = "POST";
  message->scheme = "http";
  message->peerAddress = "10.0.0.1";
  message->peerPort = 4000;
  message->text = message->gbk = "first";
  message->size = 5;
  // The first message is stored before the stream opens; since=0 asks for it as well.
  store_->OnMessage(message);

  std::string received;
  std::thread reader([&] {
    httplib::Client streaming("127.0.0.1", view_.port());
    // The 20 s read timeout bounds the wait if the second message never shows.
    streaming.set_read_timeout(20, 0);
    streaming.Get("/api/stream?since=0", {{"Authorization", "Bearer secret"}},
                  [&](const char* data, size_t length) {
                    received.append(data, length);
                    // Returning false once "second" appears ends the Get, and with it the reader
                    // thread.
                    return received.find("\"text\":\"second\"") == std::string::npos;
                  });
  });
  // Gives the reader time to connect before the second commit.
  std::this_thread::sleep_for(100ms);
  // A copy of the first message, so only text, gbk and size differ.
  auto second = std::make_shared<ReceivedMessage>(*message);
  second->text = second->gbk = "second";
  second->size = 6;
  store_->OnMessage(second);
  reader.join();
  // The stream opens with the comment line ": quillmere". Each message follows as an event whose
  // id is the message id and whose data is its MessageJson.
  EXPECT_THAT(received, MatchesRegex(": quillmere\n\nid: 1\ndata: \\{\"id\":1,[^\n]*\"text\":"
                                     "\"first\"[^\n]*\n\nid: 2\ndata: \\{\"id\":2,.*"));
  // Both commits are counted, and the count body ends with a newline.
  EXPECT_EQ(Get("/api/count")->body, "{\"count\":2}\n");
}

}  // namespace
}  // namespace quillmere
