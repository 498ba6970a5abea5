// The program's run log as the user meets it: where it is said to be, and the warning when its
// lines are lost, on standard error and in the output list (the window's) or not (headless).
#include "app/program_run_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "runlog/run_log.h"
#include "tests/app/program_fixture.h"
#include "text/codepage.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProgramRunLogTest : public ProgramFixture {
 protected:
  ProgramRunLogTest() : ProgramFixture("quillmere-program-log-") {}

  void SetUp() override {
    logPath_ = (directory_ / std::string(kRunLogFileName)).string();
    options_.clockUrl = "http://127.0.0.1:1/";  // refused at once: the local clock stamps
  }

  void TearDown() override { StartRunLog(); }  // the next test starts without this one's handler

  // Starts the run log as the program does; gives what went to standard error meanwhile.
  std::string Start(LogDirectorySource source) {
    ::testing::internal::CaptureStderr();
    StartProgramRunLog(options_, {directory_.string(), source, ""});
    return ::testing::internal::GetCapturedStderr();
  }

  std::string logPath_;
};

TEST_F(ProgramRunLogTest, TheDataFolderIsNamedFirstInTheListAndOnStandardError) {
  EXPECT_EQ(Start(LogDirectorySource::kDataHome), "quillmere: run log: " + logPath_ + "\n");
  EXPECT_THAT(list_.Lines(), ElementsAre(Utf8ToGbk("run log: " + logPath_)));
  EXPECT_EQ(RunLogPath(), logPath_);
}

TEST_F(ProgramRunLogTest, HeadlessNamesItOnStandardErrorOnly) {
  options_.headless = true;  // standard output carries the messages alone
  EXPECT_EQ(Start(LogDirectorySource::kDataHome), "quillmere: run log: " + logPath_ + "\n");
  EXPECT_THAT(list_.Lines(), IsEmpty());
}

TEST_F(ProgramRunLogTest, FoldersTheUserKnowsAreNotNamed) {
  EXPECT_EQ(Start(LogDirectorySource::kProgramFolder), "");
  EXPECT_EQ(Start(LogDirectorySource::kOption), "");
  EXPECT_THAT(list_.Lines(), IsEmpty());
  EXPECT_EQ(RunLogPath(), logPath_);
}

TEST_F(ProgramRunLogTest, LostLinesAreWarnedAboutOnceAndLoggingGoesOn) {
  Start(LogDirectorySource::kOption);
  fs::remove_all(directory_);  // the folder goes away while the program serves
  ::testing::internal::CaptureStderr();
  // Appends come from the task pool's threads.
  std::thread worker([] {
    AppendRunLog("first");
    AppendRunLog("second");
  });
  worker.join();
  const std::string warning =
      "cannot write to the run log " + logPath_ + ": No such file or directory";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quillmere: " + warning + "\n");
  EXPECT_THAT(list_.Lines(), ElementsAre(Utf8ToGbk(warning)));

  fs::create_directory(directory_);  // once the folder is back, lines are written again
  AppendRunLog("third");
  EXPECT_TRUE(fs::exists(logPath_));
  EXPECT_THAT(list_.Lines(), ElementsAre(Utf8ToGbk(warning)));
}

}  // namespace
}  // namespace quillmere
