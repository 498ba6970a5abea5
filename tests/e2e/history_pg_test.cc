// Several programs, one history: two headless programs keep their messages in one PostgreSQL
// database (a server the test process starts, tests/history/pg_server.h), `quillmere history`
// reads what either received, and the web view of one streams what the other received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test_support.h"
#include "tests/e2e/quillmere_process.h"
#include "tests/history/pg_server.h"

namespace quillmere::e2e {
namespace {

using ::testing::AllOf;

TEST(HistoryPostgres, TwoProgramsShareOneHistory) {
  std::string why;
  // PgServer::Shared fills `why` and returns null when no server can be had, and the test then
  // skips with that reason instead of failing.
  test::PgServer* server = test::PgServer::Shared(why);
  if (server == nullptr) GTEST_SKIP() << why;
  // Each run gets a fresh database whose URI carries a password, so the checks at the end can look
  // for that password on standard error.
  const std::string uri = server->NewDatabase("pw-s3cret");
  ClockServer clock;
  std::vector<std::unique_ptr<QuillmereProcess>> programs;
  std::vector<std::uint16_t> ports;
  // Both programs share one history URI and take port 0 for both listeners, so each gets free
  // ports and only its printed listening line tells which.
  for (int i = 0; i < 2; ++i) {
    programs.push_back(std::make_unique<QuillmereProcess>(
        std::vector<std::string>{"--headless", "--bind", "127.0.0.1", "--port", "0", "--clock-url",
                                 clock.Url(), "--history", uri, "--web-port", "0"}));
    ports.push_back(programs.back()->WaitUntilListening());
    // A zero port means the listening line did not appear within kPatience, or the program's
    // output closed first.
    ASSERT_NE(ports.back(), 0) << programs.back()->Stderr();
  }
  // The second program's live stream, from its web view's address and token.
  programs[1]->WaitForStderr("#token=");
  std::smatch web;
  const std::string said = programs[1]->Stderr();
  // The web view's address is read from standard error: the first group is its port, the second
  // the hexadecimal token sent as a bearer token below.
  ASSERT_TRUE(std::regex_search(said, web, std::regex(":([0-9]+)/#token=([0-9a-f]+)\n"))) << said;
  Connection stream(static_cast<std::uint16_t>(std::stoi(web[1])));
  ASSERT_TRUE(stream.Send("GET /api/stream?since=0 HTTP/1.1\r\nHost: q\r\nAuthorization: Bearer " +
                          std::string(web[2]) + "\r\n\r\n"));
  // value_or turns a missing head into an empty string, so a closed connection fails this check
  // instead of throwing.
  ASSERT_THAT(stream.ReadHead().value_or(""), HasSubstr("text/event-stream"));

  ASSERT_TRUE(Answered(ports[0], Post("from the first %E4%BD%A0%E5%A5%BD")));
  std::string events;
  const std::string expected = "\"text\":\"from the first \xE4\xBD\xA0\xE5\xA5\xBD\"";
  // Reads the stream until the first program's message appears among the second program's events;
  // an empty read ends the loop, so a closed stream fails the expectation below instead of
  // hanging.
  while (events.find(expected) == std::string::npos) {
    const std::string more = stream.Read(1);
    if (more.empty()) break;
    events += more;
  }
  EXPECT_THAT(events, HasSubstr(expected))
      << "the message the first program received reaches the second one's viewers";
  ASSERT_TRUE(Answered(ports[1], Post("from the second")));

  ToolResult read;
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  // The history command is polled until it prints exactly two JSON lines, one per message, or
  // kPatience runs out, since the messages may not be stored yet at the first read.
  do {
    read = RunTool({QUILLMERE_EXECUTABLE, "history", "--history", uri, "--format", "jsonl"});
    if (std::count(read.out.begin(), read.out.end(), '\n') == 2) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < giveUp);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_THAT(read.out, HasSubstr("\"text\":\"from the first \xE4\xBD\xA0\xE5\xA5\xBD\""));
  EXPECT_THAT(read.out, HasSubstr("\"text\":\"from the second\""));
  // --grep with bytes found only in the first message must list it and leave the second out.
  const ToolResult found =
      RunTool({QUILLMERE_EXECUTABLE, "history", "--history", uri, "--grep", "\xE4\xBD\xA0"});
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("from the first"));
  EXPECT_THAT(found.out, Not(HasSubstr("from the second")));

  for (auto& program : programs) {
    EXPECT_EQ(program->Stop(SIGTERM), 0) << program->Stderr();
    EXPECT_THAT(program->Stderr(), Not(HasSubstr("s3cret")));
  }
  // A database that is not there: the command says so, without the password.
  const ToolResult missing =
      RunTool({QUILLMERE_EXECUTABLE, "history", "--history", server->Uri("nowhere", "pw-s3cret")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.err, AllOf(HasSubstr("cannot open the history"), Not(HasSubstr("s3cret"))));
}

}  // namespace
}  // namespace quillmere::e2e
