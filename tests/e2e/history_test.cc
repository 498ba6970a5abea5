// The message history end to end: the headless program keeps what it receives, `quillmere
// history` reads it while the program runs, a SIGKILL under load leaves a whole file, and a file
// the program may not write is left as it is while serving goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test_support.h"
#include "tests/e2e/quillmere_process.h"
#include "tests/support/sqlite_query.h"
#include "tests/support/temporary_folder.h"

namespace quillmere::e2e {
namespace {

ToolResult History(const std::filesystem::path& file, std::vector<std::string> args) {
  std::vector<std::string> argv = {QUILLMERE_EXECUTABLE, "history", "--history", file.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

using test_support::Sql;

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(History, KeepsEveryMessageAndTheCommandReadsItWhileTheProgramRuns) {
  ClockServer clock;
  QuillmereProcess program(
      {"--headless", "--bind", "127.0.0.1", "--port", "0", "--clock-url", clock.Url()});
  const std::uint16_t port = program.WaitUntilListening();
  ASSERT_NE(port, 0) << program.Stderr();
  // An emoji, which GBK cannot hold, and 你.
  ASSERT_TRUE(Answered(port, Get("/%F0%9F%98%80%E4%BD%A0")));
  ASSERT_TRUE(Answered(port, Post("a%20b")));
  const std::filesystem::path file = program.DefaultHistoryPath();

  ToolResult read;
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  do {
    read = History(file, {"--format", "jsonl"});
    if (std::count(read.out.begin(), read.out.end(), '\n') == 2) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < giveUp);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  const std::vector<std::string> lines = {read.out.substr(0, read.out.find('\n')),
                                          read.out.substr(read.out.find('\n') + 1)};
  EXPECT_THAT(lines[0], HasSubstr("\"method\":\"GET\""));
  EXPECT_THAT(lines[0], HasSubstr("\"text\":\"\xF0\x9F\x98\x80\xE4\xBD\xA0\""));
  EXPECT_THAT(lines[0], HasSubstr("\"run_log_stamp\":" + std::string(ClockServer::kClockUnixTime) +
                                  ",\"stamp_from_network\":true"));
  EXPECT_THAT(lines[0], HasSubstr("\"peer\":\"127.0.0.1\""));
  EXPECT_THAT(lines[1], HasSubstr("\"method\":\"POST\""));
  EXPECT_THAT(lines[1], HasSubstr("\"text\":\"a b\""));
  EXPECT_EQ(program.RunLog(), std::string(ClockServer::kClockUnixTime) + "=?\xC4\xE3\r\n")
      << "the run log keeps its GBK bytes, \"?\" for the emoji";

  EXPECT_EQ(History(file, {"--grep", "nothing like it"}).exitCode, 1);
  const ToolResult bad = History(file, {"--limit", "0"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.err, HasSubstr("invalid limit '0'"));

  EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
  EXPECT_EQ(program.Stderr(), "quillmere: listening on 127.0.0.1:" + std::to_string(port) + "\n");
  const ToolResult after = History(file, {"--limit", "1"});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_THAT(after.out, testing::MatchesRegex(
                             "[-0-9]{10} [:.0-9]{12} POST http 127\\.0\\.0\\.1:[0-9]+ a b\n"))
      << "the newest, as one line of text";
}

// Killed while it writes, the program loses at most what it had not committed; the file is whole
// and the next run goes on writing it.
TEST(History, SigkillUnderLoadLeavesAWholeFile) {
  const test_support::TemporaryFolder folder("quillmere_h_");
  const std::filesystem::path file = folder.path() / "history.sqlite3";
  ClockServer clock;
  const std::vector<std::string> args = {"--headless",  "--bind",    "127.0.0.1", "--port",     "0",
                                         "--clock-url", clock.Url(), "--history", file.string()};
  {
    QuillmereProcess program(args);
    const std::uint16_t port = program.WaitUntilListening();
    ASSERT_NE(port, 0) << program.Stderr();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        Connection connection(port);
        const std::string body = "client " + std::to_string(c) + " " + std::string(2000, 'x');
        while (!stop && connection.Send(Post(body)) && connection.ReadResponse()) ++answered;
      });
    }
    // Under load until the history has committed some of the messages (its writer runs at the
    // lowest priority, so on a busy machine that can take a while), and a little longer.
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    std::this_thread::sleep_for(500ms);
    while (Sql(file, "SELECT count(*) FROM messages") == "0" &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(program.pid(), SIGKILL), 0);
    EXPECT_EQ(program.Wait(), 128 + SIGKILL);
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_GT(answered, 0);
  }
  EXPECT_EQ(Sql(file, "PRAGMA integrity_check"), "ok");
  const long long kept = std::stoll(Sql(file, "SELECT count(*) FROM messages"));
  EXPECT_GT(kept, 0);

  QuillmereProcess again(args);
  const std::uint16_t port = again.WaitUntilListening();
  ASSERT_NE(port, 0) << again.Stderr();
  ASSERT_TRUE(Answered(port, Post("after the restart")));
  EXPECT_EQ(again.Stop(SIGTERM), 0);
  EXPECT_EQ(again.Stderr(), "quillmere: listening on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(std::stoll(Sql(file, "SELECT count(*) FROM messages")), kept + 1);
  EXPECT_EQ(Sql(file, "SELECT text FROM messages ORDER BY id DESC LIMIT 1"), "after the restart");
}

// A history of a newer schema is left as it is; the program says so once and serves.
TEST(History, ANewerFileIsLeftAsItIsAndServingGoesOn) {
  const test_support::TemporaryFolder folder("quillmere_h_");
  const std::filesystem::path file = folder.path() / "history.sqlite3";
  Sql(file, "CREATE TABLE later(x); PRAGMA application_id = 1364019249; PRAGMA user_version = 7");
  const std::string before = FileBytes(file);
  ClockServer clock;
  QuillmereProcess program({"--headless", "--bind", "127.0.0.1", "--port", "0", "--clock-url",
                            clock.Url(), "--history", file.string()});
  const std::uint16_t port = program.WaitUntilListening();
  ASSERT_NE(port, 0) << program.Stderr();
  ASSERT_TRUE(Answered(port, Post("served")));
  EXPECT_EQ(program.Stop(SIGTERM), 0);
  EXPECT_THAT(program.Stderr(),
              HasSubstr("quillmere: the history " + file.string() +
                        " was written by a newer Quillmere (schema 7): it is left as it is"));
  EXPECT_EQ(FileBytes(file), before);
  EXPECT_EQ(History(file, {}).exitCode, 2);
}

}  // namespace
}  // namespace quillmere::e2e
