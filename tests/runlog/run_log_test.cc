/*
 * Tests the run log. StartRunLog sets the directory, the clock URL, an optional failure handler
 * and its reporting interval. Each AppendRunLog asks the clock URL for the time with a HEAD
 * request, appends "seconds=message" and CR LF to kRunLogFileName in that directory, and returns
 * the stamp it used. The fixture's clock server dates each answer one second after the previous
 * one, so the n-th stamp is kFirstDate + n and the expected bytes can be built exactly. A line
 * that cannot be written is lost and reported at most once per interval, and Counters records
 * which clock gave each stamp and how long the clock request took.
 */
#include "runlog/run_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counters.h"
#include "runlog/date_time.h"
#include "tests/support/temporary_folder.h"
#include "tests/web/recording_server_fixture.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace ::quillmere::testing;  // the recording server

// 2019-09-22 08:00:00 GMT, whose Unix time is 1569139200.
constexpr std::time_t kFirstDate = 1569139200;

// gmtime_r converts in UTC without the local zone and without shared static state.
std::string HttpDate(std::time_t t) {
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  return text;
}

// A run log in a directory of its own, stamped by a local clock server whose Date moves on one
// second with every request, starting at kFirstDate.
class RunLogTest : public ::testing::Test {
 protected:
  // Restarted before every test, so no directory, clock or handler from an earlier test carries
  // over; tests that need other settings call StartRunLog again.
  void SetUp() override {
    StartRunLog({.directory = directory_.string(), .clockUrl = clock_.Url()});
  }

  fs::path LogPath() const { return directory_ / std::string(kRunLogFileName); }

  std::string LogBytes() const {
    std::ifstream file(LogPath(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }

  // Request n, counting from 0, is answered with kFirstDate + n, and the log writes it as decimal
  // Unix seconds, so Stamp(n) is the prefix of the line written after n earlier clock requests.
  static std::string Stamp(int request) { return std::to_string(kFirstDate + request); }

  std::atomic<int> clockRequests_{0};
  // Members are built in declaration order, so clockRequests_ exists before the server can call
  // this responder.
  RecordingServer clock_{[this](const RecordedRequest& request) {
    std::time_t now = kFirstDate + clockRequests_.fetch_add(1);
    return HttpResponse(request, 200, "Date: " + HttpDate(now) + "\r\n");
  }};
  test_support::TemporaryFolder folder_{"quillmere-runlog-"};
  // Depends on folder_ being declared above it; with the order swapped it would read a folder that
  // does not exist yet.
  const fs::path directory_ = folder_.path();
};

TEST_F(RunLogTest, FirstAppendCreatesTheFileWithOneLine) {
  const RunLogStamp stamp = AppendRunLog("hello");
  EXPECT_EQ(LogBytes(), Stamp(0) + "=hello\r\n");
  EXPECT_EQ(stamp.unixSeconds, kFirstDate) << "the stamp of the line is returned";
  EXPECT_TRUE(stamp.fromNetwork);
  // clockTime is how long the clock request took, the value the counters test puts into a
  // histogram bucket.
  EXPECT_GT(stamp.clockTime.count(), 0);
  EXPECT_EQ(RunLogPath(), LogPath().string());
  ASSERT_EQ(clock_.Requests().size(), 1u);
  EXPECT_EQ(clock_.Requests()[0].method, "HEAD");
}

TEST_F(RunLogTest, SecondLineFollowsTheFirst) {
  AppendRunLog("one");
  AppendRunLog("two");
  EXPECT_EQ(LogBytes(), Stamp(0) + "=one\r\n" + Stamp(1) + "=two\r\n");
}

// An existing empty file gets no header and no leading line end.
TEST_F(RunLogTest, ExistingEmptyFileGetsTheSameBytes) {
  std::ofstream(LogPath()).close();
  AppendRunLog("hello");
  EXPECT_EQ(LogBytes(), Stamp(0) + "=hello\r\n");
}

// Appended as is: no line end is added even when the existing text lacks one.
TEST_F(RunLogTest, ExistingLinesAreKept) {
  std::ofstream(LogPath(), std::ios::binary) << "earlier line without an end";
  AppendRunLog("next");
  EXPECT_EQ(LogBytes(), "earlier line without an end" + Stamp(0) + "=next\r\n");
}

// Another program may create the file while this append waits for the clock; its lines stay.
TEST_F(RunLogTest, FileCreatedDuringTheClockRequestIsKept) {
  // The file is written while the append waits for the clock, so the expected bytes show that the
  // log is opened only after the clock answers, and without truncating.
  clock_.SetResponder([this](const RecordedRequest& request) {
    std::ofstream(LogPath(), std::ios::binary) << "other program\r\n";
    return HttpResponse(request, 200, "Date: " + HttpDate(kFirstDate) + "\r\n");
  });
  AppendRunLog("mine");
  EXPECT_EQ(LogBytes(), "other program\r\n" + Stamp(0) + "=mine\r\n");
}

// Only CR and LF change, each to '?', even after a byte above 0x7F; '=', control bytes and percent
// signs are written as given.
TEST_F(RunLogTest, MessagesAreWrittenAsGivenButForLineEnds) {
  const struct {
    std::string message;
    std::string written;
    const char* why;
  } cases[] = {
      {"", "", "just the stamp, \"=\" and CR LF"},
      {"\xD6\xD0\xCE\xC4", "\xD6\xD0\xCE\xC4", "GBK bytes, unconverted"},
      {"x=y=", "x=y=", "separators inside the message stay"},
      {"/%2F\t\x7F", "/%2F\t\x7F", "nothing is decoded or escaped"},
      {"a\r\n123=forged", "a??123=forged", "a message cannot end its line or forge another"},
      {"\xD6\r\n", "\xD6??", "a line end after a lead byte is still a line end"},
  };
  std::string expected;
  // Counts clock requests, one per append, so each line's expected stamp follows the server's
  // count.
  int request = 0;
  for (const auto& c : cases) {
    AppendRunLog(c.message);
    expected += Stamp(request++) + "=" + c.written + "\r\n";
  }
  EXPECT_EQ(LogBytes(), expected);
}

TEST_F(RunLogTest, ConcurrentAppendsNeverInterleave) {
  // Long messages, so that a line written in pieces would show.
  constexpr int kThreads = 4;
  constexpr int kAppendsEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string message(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kAppendsEach; ++i) AppendRunLog(message);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::string bytes = LogBytes();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kAppendsEach));
  int perThread[kThreads] = {};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The lock covers the clock's request, so the stamps come in the order of the lines.
    std::string prefix = Stamp(static_cast<int>(i)) + "=";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << "line " << i << ": " << lines[i].substr(0, 20);
    std::string message = lines[i].substr(prefix.size());
    ASSERT_EQ(message.size(), 3000u) << "line " << i;
    // Thread t writes the letter 'a' + t, so the first byte names the writer.
    int t = message[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << "line " << i;
    ASSERT_EQ(message, std::string(3000, message[0])) << "line " << i << " is mixed";
    ++perThread[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kAppendsEach) << "thread " << t;
}

// With a directory at the log path the open fails, and the line is lost without adding anything
// inside it.
TEST_F(RunLogTest, DirectoryOfTheSameNameWritesNothing) {
  fs::create_directory(LogPath());
  AppendRunLog("lost");
  EXPECT_TRUE(fs::is_directory(LogPath()));
  EXPECT_TRUE(fs::is_empty(LogPath()));
  EXPECT_EQ(clock_.Requests().size(), 1u);  // the clock is asked before the create fails
}

TEST_F(RunLogTest, FileThatWillNotOpenLosesTheLine) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
  std::ofstream(LogPath(), std::ios::binary) << "kept";
  fs::permissions(LogPath(), fs::perms::none);
  AppendRunLog("lost");
  // Permissions are restored before reading, or LogBytes could not open the file either.
  fs::permissions(LogPath(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(LogBytes(), "kept");
  EXPECT_EQ(clock_.Requests().size(), 1u);  // asked all the same
}

TEST_F(RunLogTest, FifoOfTheSameNameDoesNotBlock) {
  // Opening a FIFO for writing would wait for a reader, with the run log's lock held.
  ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
  AppendRunLog("lost");
  // That AppendRunLog returned at all shows the open did not wait for a reader.
  EXPECT_TRUE(fs::is_fifo(LogPath()));
}

TEST_F(RunLogTest, MissingDirectoryLosesTheLine) {
  StartRunLog({.directory = (directory_ / "missing").string(), .clockUrl = clock_.Url()});
  AppendRunLog("lost");
  // The run log never creates its directory.
  EXPECT_FALSE(fs::exists(directory_ / "missing"));
}

TEST_F(RunLogTest, TrailingSeparatorsOfTheDirectoryAreDropped) {
  StartRunLog({.directory = directory_.string() + "//", .clockUrl = clock_.Url()});
  // The trailing separators are stripped before the file name is joined with one separator.
  EXPECT_EQ(RunLogPath(), LogPath().string());
  AppendRunLog("x");
  EXPECT_EQ(LogBytes(), Stamp(0) + "=x\r\n");
}

TEST_F(RunLogTest, UnreachableClockStillWritesTheLineWithTheLocalTime) {
  RefusingPort refusing;
  StartRunLog({.directory = directory_.string(), .clockUrl = refusing.Url()});
  std::time_t before = std::time(nullptr);
  const RunLogStamp returned = AppendRunLog("offline");
  std::time_t after = std::time(nullptr);
  EXPECT_FALSE(returned.fromNetwork);
  std::string bytes = LogBytes();
  std::size_t equals = bytes.find('=');
  ASSERT_NE(equals, std::string::npos) << bytes;
  EXPECT_EQ(bytes.substr(equals), "=offline\r\n");
  // The stamp is the local time in Unix seconds, bracketed by std::time readings taken around the
  // call.
  long long stamp = std::stoll(bytes.substr(0, equals));
  EXPECT_EQ(returned.unixSeconds, stamp);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// Each stamp is counted by its clock, and the clock request's time goes into the histogram's
// bucket for it, whether the server answered or the local clock stood in.
TEST_F(RunLogTest, StampsAreCountedByClockAndTheClockRequestTimed) {
  // Counters are shared by the whole process, so only differences between snapshots are compared.
  // The layout is: network-stamped lines, locally stamped lines, the sum of clock request
  // microseconds, then one entry per bucket.
  ProgramCounters& counters = Counters();
  const auto snapshot = [&counters] {
    std::vector<std::uint64_t> values = {counters.RunLogLine(true).value(),
                                         counters.RunLogLine(false).value(),
                                         counters.clockRequest.sumUs.value()};
    for (const Counter& bucket : counters.clockRequest.buckets) values.push_back(bucket.value());
    return values;
  };
  // The bucket a duration falls into: the first whose bound it does not pass.
  const auto bucketOf = [](std::chrono::microseconds time) {
    std::size_t i = 0;
    while (i < kDurationBucketBoundsUs.size() && time.count() > kDurationBucketBoundsUs[i]) ++i;
    return i;
  };
  const auto expectCounted = [&](const std::vector<std::uint64_t>& before,
                                 const RunLogStamp& stamp) {
    const std::vector<std::uint64_t> after = snapshot();
    EXPECT_EQ(after[0] - before[0], stamp.fromNetwork ? 1u : 0u);
    EXPECT_EQ(after[1] - before[1], stamp.fromNetwork ? 0u : 1u);
    EXPECT_EQ(after[2] - before[2], static_cast<std::uint64_t>(stamp.clockTime.count()));
    for (std::size_t i = 0; i < counters.clockRequest.buckets.size(); ++i) {
      EXPECT_EQ(after[3 + i] - before[3 + i], i == bucketOf(stamp.clockTime) ? 1u : 0u) << i;
    }
  };

  // A clock server that takes 60 ms to answer.
  RecordingServer slow([](const RecordedRequest& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return HttpResponse(request, 200, "Date: " + HttpDate(kFirstDate) + "\r\n");
  });
  StartRunLog({.directory = directory_.string(), .clockUrl = slow.Url()});
  std::vector<std::uint64_t> before = snapshot();
  const RunLogStamp network = AppendRunLog("network");
  EXPECT_TRUE(network.fromNetwork);
  EXPECT_GE(network.clockTime, std::chrono::milliseconds(60));
  EXPECT_GE(bucketOf(network.clockTime), 4u) << "above the 50 ms bound";
  expectCounted(before, network);

  // A refused clock request is still timed and bucketed.
  RefusingPort refusing;
  StartRunLog({.directory = directory_.string(), .clockUrl = refusing.Url()});
  before = snapshot();
  const RunLogStamp local = AppendRunLog("local");
  EXPECT_FALSE(local.fromNetwork);
  expectCounted(before, local);
}

// What the failure handler heard: the path and the errno value of each report.
struct Report {
  std::string path;
  int error;
  // Defaulted equality lets ElementsAre compare whole reports.
  bool operator==(const Report&) const = default;
};

class RunLogFailureTest : public RunLogTest {
 protected:
  // Starts the run log in the fixture's directory with a handler recording into reports_.
  void StartReporting(std::chrono::steady_clock::duration interval) {
    // onFailure gets the log path and the errno of the failure, and failureInterval limits how
    // often it is called.
    StartRunLog({.directory = directory_.string(),
                 .clockUrl = clock_.Url(),
                 .onFailure =
                     [this](const std::string& path, int error) {
                       reports_.push_back({path, error});
                     },
                 .failureInterval = interval});
  }

  std::vector<Report> reports_;  // the appends run on the test's thread
};

// Each cause gives its own errno. /dev/full makes the write fail rather than the open. ENXIO is
// what a non-blocking open for writing returns on a FIFO with no reader, which is also why the
// FIFO test does not block.
TEST_F(RunLogFailureTest, EachWayOfLosingALineIsReportedWithItsCause) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& log)> prepare;
    int error;
  } cases[] = {
      {"a directory of the file's name", [](const fs::path& log) { fs::create_directory(log); },
       EISDIR},
      {"a full disk, as /dev/full gives it",
       [](const fs::path& log) { fs::create_symlink("/dev/full", log); }, ENOSPC},
      {"a FIFO without a reader",
       [](const fs::path& log) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, ENXIO},
      {"the folder removed while serving",
       [](const fs::path& log) { fs::remove_all(log.parent_path()); }, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The directory was removed at the end of the previous round, and one case removes it itself,
    // so it is recreated each round; StartReporting restarts the interval, so each case's first
    // loss is reported.
    fs::create_directories(directory_);
    StartReporting(std::chrono::minutes(1));
    c.prepare(LogPath());
    AppendRunLog("lost");
    AppendRunLog("lost again");
    EXPECT_THAT(reports_, ::testing::ElementsAre(Report{LogPath().string(), c.error}))
        << "one report however many lines are lost within the interval";
    reports_.clear();
    fs::remove_all(directory_);
  }
}

TEST_F(RunLogFailureTest, WrittenLinesAreNotReported) {
  // With a zero interval every loss would be reported, so an empty list shows that a successful
  // write reports nothing.
  StartReporting(std::chrono::seconds(0));
  AppendRunLog("fine");
  EXPECT_THAT(reports_, ::testing::IsEmpty());
  EXPECT_EQ(LogBytes(), Stamp(0) + "=fine\r\n");
}

TEST_F(RunLogFailureTest, ReportsAgainOnceTheIntervalHasPassed) {
  StartReporting(std::chrono::milliseconds(100));
  fs::create_directory(LogPath());
  AppendRunLog("lost");
  // 150 ms is longer than the 100 ms interval, so the next loss is reported again.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  AppendRunLog("lost later");
  EXPECT_EQ(reports_.size(), 2u);
  // A new start begins afresh: its first lost line is reported at once.
  StartReporting(std::chrono::minutes(1));
  AppendRunLog("lost after the restart");
  EXPECT_EQ(reports_.size(), 3u);
}

TEST(RunLog, DefaultDirectoryIsTheProgramsOwn) {
  // /proc/self/exe is the Linux link to the running executable; the expected path is its directory
  // plus the log's file name.
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string expected = program.substr(0, program.rfind('/')) + "/" + std::string(kRunLogFileName);
  StartRunLog();
  EXPECT_EQ(RunLogPath(), expected);
}

}  // namespace
}  // namespace quillmere
