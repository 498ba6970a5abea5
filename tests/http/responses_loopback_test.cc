// The response methods over the real engine on 127.0.0.1: the exact bytes a client receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/responses.h"
#include "http/server_component.h"
#include "tests/support/http_client.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Size that the SendFile cases sit around: with FileStreaming::kWhenLarge, a file of kChunk - 1
// bytes is one the engine sends by itself, while kChunk bytes or more are streamed.
constexpr std::int64_t kChunk = 4 * 1024 * 1024;
// Bounds every wait on the engine or the client, so a request that never completes fails the test
// instead of hanging it.
constexpr auto kWaitLimit = 10s;

// File contents: the byte at position p is 'a' + p % 26, so any piece can be checked alone.
constexpr std::size_t kPatternPeriod = 26;
// Each block starts at 'a' and holds whole periods, so blocks written back to back keep the p % 26
// rule across their joins; PatternBlock(2) is 52 bytes and its byte 27 is 'b'.
std::string PatternBlock(std::size_t periods) {
  std::string block(periods * kPatternPeriod, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  return block;
}

// The connection whose request is complete, handed from the engine's thread to the test.
struct CompletedRequests {
  std::mutex mutex;
  std::condition_variable changed;
  // Appended in completion order; Request() notes the count before it sends, so a completion left
  // over from an earlier request is never taken for the new one.
  std::vector<HP_CONNID> ids;
};
// Global because OnMessageComplete is a plain function handed to the engine with no context
// argument; SetUp empties it for each test.
CompletedRequests completed;

// Runs on the engine's thread: it records the connection and wakes the test waiting in Request(),
// and HPR_OK lets parsing go on.
En_HP_HttpParseResult OnMessageComplete(HP_HttpServer, HP_CONNID connID) {
  std::lock_guard lock(completed.mutex);
  completed.ids.push_back(connID);
  completed.changed.notify_all();
  return HPR_OK;
}

// The Content-Length a head announces, or -1.
std::int64_t ContentLength(const std::string& head) {
  // The leading CRLF makes the match start a header line, so the name cannot match the status
  // line.
  const std::string name = "\r\nContent-Length: ";
  const std::size_t at = head.find(name);
  // atoll stops at the CR that ends the value, so "Content-Length: 5\r\n" gives 5.
  return at == std::string::npos ? -1 : std::atoll(head.c_str() + at + name.size());
}

// Resident memory of this process in bytes, from /proc/self/status.
std::int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is reported in kB, so a line "VmRSS:   12345 kB" gives 12345 * 1024 = 12641280 bytes;
    // atoll skips the blanks.
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  // -1 when no VmRSS line is found, including when the file cannot be opened.
  return -1;
}

class ResponsesLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(completed.mutex);
      // Drops completions left from an earlier test, so Request() waits only for this test's
      // requests.
      completed.ids.clear();
    }
    ASSERT_TRUE(component.SetOnMessageComplete(&OnMessageComplete));
    server = component.CreateServer(false);
    ASSERT_TRUE(IsServerHandle(server));
    // Port 0 lets the system choose a free port; GetListenAddress below reads back the one chosen.
    ASSERT_TRUE(component.Start(server, "127.0.0.1", 0)) << component.GetLastErrorDesc(server);
    std::string address;
    ASSERT_TRUE(component.GetListenAddress(server, address, port));
    ASSERT_EQ(address, "127.0.0.1");

    // mkdtemp rewrites the X's in place, so pattern then holds the name of the directory it
    // created.
    char pattern[] = "/tmp/quillmere-http-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
  }

  void TearDown() override {
    client.reset();
    component.Stop(server);
    component.DestroyServer(server, false);
    component.DestroyListener();
    std::filesystem::remove_all(directory);
  }

  /// Connects, sends one GET and waits until the engine reports it complete; its connection ID.
  HP_CONNID Request() {
    // The count is read before connecting, so a completion that lands before wait_for begins still
    // makes the count grow and is not missed.
    std::size_t before = 0;
    {
      std::lock_guard lock(completed.mutex);
      before = completed.ids.size();
    }
    // emplace replaces any earlier client, so each request goes over a new connection.
    client.emplace(port, test_support::ClientOptions{.timeout = kWaitLimit});
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->Send("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::unique_lock lock(completed.mutex);
    const bool arrived =
        completed.changed.wait_for(lock, kWaitLimit, [&] { return completed.ids.size() > before; });
    EXPECT_TRUE(arrived) << "the request never completed";
    // 0 when nothing arrived; the expectation above has already failed the test.
    return arrived ? completed.ids.back() : 0;
  }

  std::string MakeFile(const std::string& name, std::int64_t size) {
    const std::string path = directory + "/" + name;
    std::ofstream out(path, std::ios::binary);
    // 4096 periods make 106496 bytes, a multiple of 26, so each write starts at 'a' and byte p of
    // the file is still 'a' + p % 26.
    const std::string block = PatternBlock(4096);
    for (std::int64_t left = size; left > 0;) {
      // The last write is shorter when size is not a multiple of the block, e.g. a 3-byte file is
      // one write of 3.
      const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }

  HttpServerComponent component;
  HP_HttpServer server = nullptr;
  USHORT port = 0;
  std::string directory;
  std::optional<test_support::HttpClient> client;
};

TEST_F(ResponsesLoopback, SendResponseBytes) {
  struct Case {
    USHORT code;
    std::optional<std::string_view> description;
    std::vector<HeaderRecord> headers;
    std::string_view body;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {200,
       std::nullopt,
       {{"Accept", "text/plain, text/html"}},
       "hello",
       "HTTP/1.1 200 OK\r\nAccept: text/plain, text/html\r\nContent-Length: 5\r\n"
       "Connection: keep-alive\r\n\r\nhello",
       "the program's own answer: phrase from the table, one header, the message as body"},
      {418,
       std::nullopt,
       {},
       "",
       "HTTP/1.1 418 ***\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       "a code outside the table"},
      {201,
       "",
       {},
       "",
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       "an empty description goes over as null, so the engine supplies its phrase"},
      {302,
       "Found",
       {{"Location", "/b"}},
       "",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       "a given description"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const HP_CONNID id = Request();
    // Each case opens its own connection through Request(), so every response is read from a fresh
    // stream.
    ASSERT_TRUE(component.SendResponse(server, id, c.code, c.description, c.headers, c.body));
    EXPECT_EQ(client->ReadRawResponse(), c.expected);
  }
}

TEST_F(ResponsesLoopback, SendFileOfAMissingFileIsNotFound) {
  const std::vector<HeaderRecord> headers = {{"X-Trace", "1"}};
  const HP_CONNID id = Request();
  EXPECT_FALSE(component.SendFile(server, id, directory + "/missing", 200, "Fine", headers));
  EXPECT_EQ(client->ReadHead().value_or("no head"),
            "HTTP/1.1 404 Not Found\r\nX-Trace: 1\r\nContent-Length: 0\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_THAT(headers, ::testing::ElementsAre(HeaderRecord{"X-Trace", "1"}));
}

TEST_F(ResponsesLoopback, SendFileAroundTheChunkSize) {
  struct Case {
    std::int64_t size;
    FileStreaming streaming;
    const char* why;
  };
  const Case cases[] = {
      {kChunk - 1, FileStreaming::kWhenLarge, "the largest file the engine sends itself"},
      {kChunk, FileStreaming::kWhenLarge, "the smallest file that is streamed: one chunk"},
      {kChunk + 1, FileStreaming::kWhenLarge, "a chunk and one byte"},
      {0, FileStreaming::kAlways, "an empty file streamed: the head alone"},
      {3, FileStreaming::kAlways, "a small file streamed on request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = MakeFile("file" + std::to_string(c.size), c.size);
    const HP_CONNID id = Request();
    // The client reads while SendFile blocks until everything has left the engine's queue.
    auto received = std::async(std::launch::async, [&] {
      const std::optional<test_support::Response> response = client->ReadResponse();
      return response ? std::pair(response->head, response->body)
                      : std::pair(std::string("no whole response"), std::string());
    });
    EXPECT_TRUE(component.SendFile(server, id, path, 200, std::nullopt, {}, c.streaming));
    ASSERT_EQ(received.wait_for(kWaitLimit), std::future_status::ready);
    const auto [head, body] = received.get();
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) +
                        "\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(static_cast<std::int64_t>(body.size()), c.size);
    // Enough periods to cover the body: for kChunk + 1 = 4194305 bytes, 4194305 / 26 + 1 = 161320
    // periods, which is 4194320 bytes.
    const std::string pattern = PatternBlock(static_cast<std::size_t>(c.size) / 26 + 1);
    EXPECT_TRUE(body == std::string_view(pattern).substr(0, body.size())) << "file contents";
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // the sanitizers keep freed memory on hold
#else
constexpr bool kMeasuresMemory = true;
#endif

TEST_F(ResponsesLoopback, SendFileStreamsALargeFileToASlowReaderInBoundedMemory) {
  // 64 MiB, sixteen times kChunk.
  constexpr std::int64_t kSize = 64 * 1024 * 1024;
  constexpr std::int64_t kAllowedGrowth = 40 * 1024 * 1024;  // a few chunks, far below the file
  const std::string path = MakeFile("large", kSize);
  const HP_CONNID id = Request();

  // The watcher samples resident memory every 2 ms while sending is true, and peak keeps the
  // largest sample.
  std::atomic<bool> sending = true;
  std::atomic<std::int64_t> peak = 0;
  // Taken after the file is written and the request has arrived, so only growth during the send is
  // measured.
  const std::int64_t baseline = ResidentBytes();
  std::thread watcher([&] {
    while (sending) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  auto received = std::async(std::launch::async, [&] {
    std::string head = client->ReadHead().value_or("no head");
    // Slow at first, so an unthrottled sender would have queued the whole file by now.
    std::this_thread::sleep_for(300ms);
    // A piece is compared from offset % 26, at most 25 bytes into the block; 262144 / 26 + 2 =
    // 10084 periods give 262184 bytes, which leaves room for a piece of 256 KiB.
    const std::string pattern = PatternBlock(256 * 1024 / 26 + 2);
    std::int64_t mismatches = 0;
    std::int64_t sinceNap = 0;
    const bool complete =
        client->ReadInPieces(ContentLength(head), [&](std::string_view piece, std::int64_t offset) {
          // The file repeats every 26 bytes, so the piece at offset 30 is checked against the
          // block from index 4, which is 'e'.
          if (std::memcmp(piece.data(), pattern.data() + offset % 26, piece.size()) != 0) {
            ++mismatches;
          }
          // A 5 ms nap after every 4 MiB keeps the reader slow to the end, so the memory bound
          // holds only if the sender waits for it.
          if ((sinceNap += static_cast<std::int64_t>(piece.size())) >= 4 * 1024 * 1024) {
            sinceNap = 0;
            std::this_thread::sleep_for(5ms);
          }
        });
    return std::tuple(head, complete, mismatches);
  });

  EXPECT_TRUE(component.SendFile(server, id, path, 200));
  ASSERT_EQ(received.wait_for(kWaitLimit), std::future_status::ready);
  // Stopped only after the reader has the whole response, so the peak covers the full transfer.
  sending = false;
  watcher.join();
  const auto [head, complete, mismatches] = received.get();
  EXPECT_EQ(ContentLength(head), kSize);
  EXPECT_TRUE(complete);
  EXPECT_EQ(mismatches, 0);
  if (kMeasuresMemory) {
    // The limit is 40 MiB against a 64 MiB file, so a sender that queued the whole file would
    // exceed it.
    EXPECT_LT(peak - baseline, kAllowedGrowth)
        << "resident memory grew from " << baseline << " to " << peak << " bytes";
  }
}

}  // namespace
}  // namespace quillmere
