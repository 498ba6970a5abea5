#include "app/console_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counters.h"
#include "output/output.h"

namespace quillmere {
namespace {

// Everything written to a temporary file, read back whole.
class ConsoleFile : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(file_, nullptr); }
  void TearDown() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  std::string Contents() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      text.append(buffer, n);
    return text;
  }
  std::FILE* file_ = std::tmpfile();
};

TEST_F(ConsoleFile, WritesEachLineAsUtf8) {
  struct Case {
    std::string_view gbk;
    std::string_view written;
    const char* why;
  } cases[] = {
      {"hello", "hello\n", "ASCII passes unchanged"},
      {"", "\n", "an empty message is an empty line"},
      {"\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD\n", "GBK 你好 becomes UTF-8"},
      {"a\nb", "a?b\n", "a line break inside a message cannot split it into two lines"},
      {"a\r\x1B[2Jb", "a??[2Jb\n", "carriage return and escape cannot steer the terminal"},
      {"\x7F", "?\n", "DEL is a control character too"},
      {"a\tb", "a\tb\n", "a tab is harmless and stays"},
  };
  ConsoleOutput console(fileno(file_));
  std::string expected;
  for (const Case& c : cases) {
    console.Append(c.gbk);
    expected += c.written;
  }
  ASSERT_TRUE(console.Flush(std::chrono::seconds(10)));
  EXPECT_EQ(Contents(), expected);
}

// Large lines go out on their own, converted where they are queued: the same text as any line,
// in order between the small ones.
TEST_F(ConsoleFile, LargeLinesAreWrittenLikeSmallOnes) {
  std::string ascii(200 * 1024, 'a');
  ascii[10] = '\n';
  ascii[20] = '\x7F';
  std::string ascii_written = ascii;
  ascii_written[10] = '?';
  ascii_written[20] = '?';
  std::string gbk;
  for (int i = 0; i < 50000; ++i) gbk += "\xC4\xE3";  // 你
  std::string gbk_written;
  for (int i = 0; i < 50000; ++i) gbk_written += "\xE4\xBD\xA0";
  ConsoleOutput console(fileno(file_));
  console.Append("before");
  console.Append(ascii);
  console.Append("between");
  console.Append(gbk);
  console.Append(std::string(100 * 1024, 'z') + std::string("\0tail", 5));
  console.Append("after");
  ASSERT_TRUE(console.Flush(std::chrono::seconds(10)));
  EXPECT_TRUE(Contents() == "before\n" + ascii_written + "\nbetween\n" + gbk_written + "\n" +
                                std::string(100 * 1024, 'z') + "\nafter\n")
      << "up to a zero byte, as any line";
}

// The number in a DroppedLine, or -1 for any other line.
long DroppedCount(const std::string& line) {
  static const std::regex dropped(
      "quillmere: ([0-9]+) lines? dropped while standard output was blocked");
  std::smatch match;
  return std::regex_match(line, match, dropped) ? std::stol(match[1].str()) : -1;
}

// Long lines from several threads at once: each comes out whole, each thread's in its order, and
// a line the queue had no room for is counted in a drop notice.
TEST_F(ConsoleFile, LinesFromThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  {
    ConsoleOutput console(fileno(file_));
    ScopedOutputConsumer use(console);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) {
          AppendOutput(std::to_string(t) + ":" + std::to_string(i) + ":" +
                       std::string(3000, static_cast<char>('a' + t)));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(console.Flush(std::chrono::seconds(10)));
  }
  std::istringstream lines(Contents());
  std::vector<int> next(kThreads, 0);
  long count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (const long dropped = DroppedCount(line); dropped >= 0) {
      count += dropped;
      continue;
    }
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    const std::size_t colon = line.find(':', 2);
    ASSERT_NE(colon, std::string::npos) << line.substr(0, 20);
    const int i = std::stoi(line.substr(2, colon - 2));
    ASSERT_GE(i, next[t]) << "thread " << t << "'s lines keep their order";
    ASSERT_EQ(line, std::to_string(t) + ":" + std::to_string(i) + ":" +
                        std::string(3000, static_cast<char>('a' + t)));
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLinesEach) << "every line written or counted as dropped";
}

// A pipe whose reader has not read yet, one page deep.
class StalledPipe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The next line from the pipe; empty when none comes within 10 seconds.
  std::optional<std::string> NextLine() {
    char buffer[4096];
    while (ready_.empty()) {
      pollfd readable{fds_[0], POLLIN, 0};
      if (::poll(&readable, 1, 10000) <= 0) return std::nullopt;
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          partial_ += buffer[i];
        } else {
          ready_.push_back(std::move(partial_));
          partial_.clear();
        }
      }
    }
    std::string line = std::move(ready_.front());
    ready_.pop_front();
    return line;
  }
  int fds_[2] = {-1, -1};
  std::string partial_;
  std::deque<std::string> ready_;
};

TEST_F(StalledPipe, LinesBeyondTheBoundAreDroppedCountedAndReportedOnceCaughtUp) {
  constexpr int kLines = 200;
  const std::uint64_t droppedBefore = Counters().consoleLinesDropped.value();
  ConsoleOutput console(fds_[1], {.lines = 4});
  // Nobody reads: the pipe fills and then the queue, yet every append returns at once.
  for (int i = 0; i < kLines; ++i)
    console.Append("line-" + std::to_string(i) + std::string(900, '.'));
  // Once the reader reads, the writer catches up: each drop notice stands where its lines
  // would have been and counts them.
  int expected = 0;  // the next line number
  long pending = 0;  // dropped lines a notice has announced that are not yet skipped
  int shown = 0;
  while (expected < kLines) {
    const std::optional<std::string> line = NextLine();
    ASSERT_TRUE(line) << "output ended after line " << expected - 1;
    if (const long dropped = DroppedCount(*line); dropped >= 0) {
      ASSERT_EQ(pending, 0) << "two notices in a row";
      pending = dropped;
      expected += static_cast<int>(dropped);
      continue;
    }
    ASSERT_EQ(*line, "line-" + std::to_string(expected) + std::string(900, '.'));
    pending = 0;
    ++expected;
    ++shown;
  }
  EXPECT_EQ(expected, kLines);
  EXPECT_LT(shown, kLines) << "a page of pipe and four queued lines cannot hold them all";
  EXPECT_EQ(Counters().consoleLinesDropped.value() - droppedBefore,
            static_cast<std::uint64_t>(kLines - shown))
      << "the metrics count the dropped lines too";
  // Lines after the catch-up go out as usual.
  console.Append("after");
  EXPECT_EQ(NextLine(), "after");
}

TEST_F(StalledPipe, EndingDoesNotWaitLongForAStreamNobodyReads) {
  const auto start = std::chrono::steady_clock::now();
  {
    ConsoleOutput console(fds_[1], {.finishing = std::chrono::milliseconds(100)});
    for (int i = 0; i < 100; ++i) console.Append(std::string(1000, 'x'));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ConsoleOutput, DroppedLineCountsInWords) {
  EXPECT_EQ(ConsoleOutput::DroppedLine(1),
            "quillmere: 1 line dropped while standard output was blocked");
  EXPECT_EQ(ConsoleOutput::DroppedLine(37),
            "quillmere: 37 lines dropped while standard output was blocked");
}

}  // namespace
}  // namespace quillmere
