#include "app/console_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  ConsoleOutput console(file_);
  std::string expected;
  for (const Case& c : cases) {
    console.Append(c.gbk);
    expected += c.written;
  }
  EXPECT_EQ(Contents(), expected);
}

// Long lines from several threads at once: each comes out whole, each thread's in its order.
TEST_F(ConsoleFile, LinesFromThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  ConsoleOutput console(file_);
  {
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
  }
  std::istringstream lines(Contents());
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    ASSERT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]) + ":" +
                        std::string(3000, static_cast<char>('a' + t)));
    ++next[t];
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
}

}  // namespace
}  // namespace quillmere
