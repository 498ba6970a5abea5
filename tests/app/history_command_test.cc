/*
 * Tests the history command-line tool in four layers: ParseHistoryTime turns a time text into
 * milliseconds against a fixed now, ParseHistoryCommand turns arguments into a query or an error,
 * FormatHistoryMessage renders one stored message as text, JSON lines or CSV, and
 * RunHistoryCommand runs the whole path against a real store file. The time tests run under the
 * BeijingTime fixture, so local forms read the same on any machine. The end-to-end test first
 * writes three messages through OpenHistoryStore and closes the store, and only then runs the
 * command, reading what it prints and its exit code.
 */
#include "app/history_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/time_zone.h"

namespace quillmere {
namespace {

using ::testing::HasSubstr;

// The zone the local times of these tests are read in: Beijing time, no daylight saving.
class BeijingTime : public ::testing::Test {
 protected:
  // The member is built before any test body runs, so every local time in a test using this
  // fixture is read as UTC+8.
  test_support::ScopedTimeZone zone_{"Asia/Shanghai"};
};

using HistoryTime = BeijingTime;

// The now is 08:00 UTC, which is 16:00 local. A bare date is local midnight, 16 hours earlier, and
// "yesterday" is the midnight before that: 16 + 24 = 40 hours back. The offset forms are converted
// to UTC: 10:00 at +02:00 and 03:00 at -05:00 are both 08:00 UTC. "@" takes whole seconds since
// the epoch.
TEST_F(HistoryTime, ReadsEveryDocumentedForm) {
  // 2019-09-22 16:00:00 in Beijing, 08:00:00 UTC.
  const std::int64_t now = 1'569'139'200'000;
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // The rejected texts cover a day missing from a non-leap February, month 13, hour 24, an
  // unpadded month, a trailing space, an unknown unit, a unit without a number, "@" without
  // digits, and the empty text.
  const Case cases[] = {
      {"2019-09-22 16:00:00", now},
      {"2019-09-22T16:00", now},
      {"2019-09-22 16:00:00.250", now + 250},
      {"2019-09-22", now - 16 * 3600'000},
      {"2019-09-22T08:00:00Z", now},
      {"2019-09-22 10:00+02:00", now},
      {"2019-09-22 03:00:00-0500", now},
      {"@1569139200", now},
      {"now", now},
      {"today", now - 16 * 3600'000},
      {"yesterday", now - 40 * 3600'000},
      {"90m", now - 90 * 60'000},
      {"2d", now - 2 * 86'400'000},
      {"1w", now - 7 * 86'400'000},
      {"2019-02-29", std::nullopt},
      {"2019-13-01", std::nullopt},
      {"2019-09-22 24:00", std::nullopt},
      {"2019-9-22", std::nullopt},
      {"2019-09-22 16:00 ", std::nullopt},
      {"5y", std::nullopt},
      {"m", std::nullopt},
      {"@x", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the text names the failing case, because the loop runs all cases under one test.
  for (const Case& c : cases) EXPECT_EQ(ParseHistoryTime(c.text, now), c.ms) << c.text;
}

// Both "--opt value" and "--opt=value" are accepted. The address is normalised ("::0001" becomes
// "::1"), the method is upper-cased, and "@" times in seconds become milliseconds: @10 becomes
// 10'000.
TEST(HistoryCommand, ParsesOptionsAndNamesWhatIsWrong) {
  const std::vector<std::string_view> good = {
      "--grep", "\xE4\xBD\xA0", "--from=::0001", "--method", "post", "--limit",
      "5",      "--format",     "csv",           "--since",  "@10",  "--until=@20"};
  const HistoryCommandLine parsed = ParseHistoryCommand(good, 0);
  ASSERT_EQ(parsed.action, HistoryCommandLine::Action::kRun) << parsed.error;
  EXPECT_EQ(parsed.query.search, "\xE4\xBD\xA0");
  EXPECT_EQ(parsed.query.peer, "::1");
  EXPECT_EQ(parsed.query.method, "POST");
  EXPECT_EQ(parsed.limit, 5u);
  EXPECT_EQ(parsed.format, HistoryFormat::kCsv);
  EXPECT_EQ(parsed.query.sinceMs, 10'000);
  EXPECT_EQ(parsed.query.untilMs, 20'000);

  struct Bad {
    std::vector<std::string_view> args;
    std::string error;
  };
  // The error only needs to contain the expected text, so the parser may add context around it.
  const Bad bad[] = {
      {{"--since", "soon"}, "invalid time 'soon'"},
      {{"--from", "host"}, "invalid address 'host'"},
      {{"--method", "PUT"}, "invalid method 'PUT': expected GET or POST"},
      {{"--limit", "0"}, "invalid limit '0'"},
      {{"--format", "xml"}, "invalid format 'xml': expected text, jsonl or csv"},
      {{"--grep"}, "option '--grep' needs a value"},
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"extra"}, "unexpected argument 'extra'"},
  };
  for (const Bad& c : bad) {
    const HistoryCommandLine result = ParseHistoryCommand(c.args, 0);
    EXPECT_EQ(result.action, HistoryCommandLine::Action::kFail);
    EXPECT_THAT(result.error, HasSubstr(c.error));
  }
  // An earlier bad value fails the parse even though "--help" follows it, so help cannot hide a
  // mistake made before it.
  const std::vector<std::string_view> help = {"--limit", "x", "--help"};
  EXPECT_EQ(ParseHistoryCommand(help, 0).action, HistoryCommandLine::Action::kFail)
      << "the first error decides";
}

using HistoryFormats = BeijingTime;

// 250 ms after the fixture's 16:00 local. The text form shows local time and replaces the line
// break with '?'. JSON and CSV use UTC with Z. CSV quotes the field, doubles its quotes and keeps
// the raw line break. Booleans are written as 1/0 in CSV and true/false in JSON. The size is 11:
// eight ASCII bytes plus a three-byte character.
TEST_F(HistoryFormats, WriteEachMessageWhole) {
  StoredMessage m;
  m.id = 7;
  m.receivedMs = 1'569'139'200'250;
  m.runLogStamp = 1'569'139'200;
  m.stampFromNetwork = true;
  m.scheme = "https";
  m.method = "GET";
  m.peerAddress = "::1";
  m.peerPort = 4000;
  m.text = "a\nb,\"c\" \xE4\xBD\xA0";
  m.size = m.text.size();
  EXPECT_EQ(FormatHistoryMessage(m, HistoryFormat::kText),
            "2019-09-22 16:00:00.250 GET https [::1]:4000 a?b,\"c\" \xE4\xBD\xA0\n");
  EXPECT_EQ(FormatHistoryMessage(m, HistoryFormat::kJsonl),
            "{\"id\":7,\"time\":\"2019-09-22T08:00:00.250Z\",\"received_ms\":1569139200250,"
            "\"method\":\"GET\",\"scheme\":\"https\",\"peer\":\"::1\",\"port\":4000,"
            "\"run_log_stamp\":1569139200,\"stamp_from_network\":true,\"truncated\":false,"
            "\"size\":11,\"text\":\"a\\nb,\\\"c\\\" \xE4\xBD\xA0\"}\n");
  EXPECT_EQ(FormatHistoryMessage(m, HistoryFormat::kCsv),
            "7,2019-09-22T08:00:00.250Z,GET,https,::1,4000,1569139200,1,0,11,"
            "\"a\nb,\"\"c\"\" \xE4\xBD\xA0\"\r\n");
  // A truncated message shows its full stored size after the kept text, and an absent run-log
  // stamp becomes JSON null rather than being left out.
  m.truncated = true;
  m.size = 5'000'000;
  m.runLogStamp.reset();
  m.text = "start";
  EXPECT_THAT(FormatHistoryMessage(m, HistoryFormat::kText),
              testing::EndsWith(" start \xE2\x80\xA6(5000000 bytes in all)\n"));
  EXPECT_THAT(FormatHistoryMessage(m, HistoryFormat::kJsonl), HasSubstr("\"run_log_stamp\":null,"));
}

// The whole command over a history file: what it prints and its exit codes, like grep's.
TEST(HistoryCommand, PrintsOldestFirstAndExitsLikeGrep) {
  const std::filesystem::path folder = ::testing::TempDir() + "history_command";
  // Clearing the folder first keeps rows from an earlier run out of the counts below.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "h.sqlite3").string();
  {
    HistorySettings settings;
    settings.path = file;
    std::string problem;
    auto store = OpenHistoryStore(settings, problem);
    ASSERT_NE(store, nullptr) << problem;
    for (const char* text : {"first", "second", "third"}) {
      auto message = std::make_shared<ReceivedMessage>();
      message->method = "POST";
      message->scheme = "http";
      message->peerAddress = "10.0.0.1";
      message->receivedMs = 1'000'000;
      message->text = text;
      store->OnMessage(message);
    }
    // Closing before the command runs means all three messages are in the file when it is opened.
    // The same receivedMs for all three leaves ids 1..3 to give the order.
    store->Close(std::chrono::seconds(5));
  }
  // The lambda prepends the store file to every argument list and captures stdout in a temporary
  // file. It reads the file's length with ftell, then rewinds and reads that many bytes back.
  // stderr is discarded.
  auto run = [&](std::vector<std::string_view> args, std::string& out) {
    args.insert(args.begin(), {"--history", file});
    std::FILE* outFile = std::tmpfile();
    std::FILE* errFile = std::tmpfile();
    const int code = RunHistoryCommand(args, outFile, errFile);
    out.assign(static_cast<std::size_t>(std::ftell(outFile)), '\0');
    std::rewind(outFile);
    out.resize(std::fread(out.data(), 1, out.size(), outFile));
    std::fclose(outFile);
    std::fclose(errFile);
    return code;
  };
  std::string out;
  EXPECT_EQ(run({"--format", "jsonl"}, out), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
  EXPECT_LT(out.find("first"), out.find("third")) << "newest last";
  // The limit keeps the newest two messages, but they still print oldest first. "second\r\n3,"
  // shows that the record with id 3 directly follows second's CRLF.
  EXPECT_EQ(run({"--limit", "2", "--format", "csv"}, out), 0);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), HistoryCsvHeader());
  EXPECT_THAT(out, HasSubstr("second\r\n3,"));
  EXPECT_THAT(out, testing::EndsWith("third\r\n"));
  EXPECT_EQ(out.find("first"), std::string::npos) << "only the newest two";
  // "IRS" matches "first" only if the search ignores Latin case.
  EXPECT_EQ(run({"--grep", "IRS"}, out), 0);
  EXPECT_THAT(out, testing::EndsWith(" first\n"));
  // These are grep-like codes: 1 when nothing matches, with empty output, and 2 for a bad option
  // or a file that cannot be read.
  EXPECT_EQ(run({"--grep", "fourth"}, out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(run({"--method", "GET"}, out), 1);
  EXPECT_EQ(run({"--format", "yaml"}, out), 2);
  const std::string missing = (folder / "missing.sqlite3").string();
  std::vector<std::string_view> none = {"--history", missing};
  std::FILE* sink = std::tmpfile();
  EXPECT_EQ(RunHistoryCommand(none, sink, sink), 2);

  // Without --history and --log-dir, the program's configuration file says where the history is;
  // a bad one is reported, not guessed past.
  const std::string config = (folder / "quillmere.conf").string();
  // The file has a comment line, the history key and an unrelated key. The command must find the
  // history through it.
  std::FILE* configFile = std::fopen(config.c_str(), "w");
  std::fprintf(configFile, "# the service's settings\nhistory = %s\nport = 8080\n", file.c_str());
  std::fclose(configFile);
  std::vector<std::string_view> configured = {"--config", config, "--grep", "third"};
  EXPECT_EQ(RunHistoryCommand(configured, sink, sink), 0);
  // A misspelt key makes the configuration an error (code 2) instead of being skipped.
  configFile = std::fopen(config.c_str(), "w");
  std::fputs("prot = 8080\n", configFile);
  std::fclose(configFile);
  EXPECT_EQ(RunHistoryCommand(configured, sink, sink), 2);
  std::fclose(sink);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quillmere
